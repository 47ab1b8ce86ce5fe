// The image-set export when copies cannot be written: a read-only folder, a full disk, links
// planted in the export folder. Nothing partial is left, older files stay, every failure is
// counted with its first reason, and nothing outside the export folder is touched.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "exports/image.hpp"
#include "support/image_tools.hpp"
#include "support/scratch_mount.hpp"
#include "support/temp_dir.hpp"

namespace veldari {
namespace {

namespace fs = std::filesystem;
using exports::IncludeCriteria;
using structures::VeldariImageDetections;
using test::quote;
using test::run;

constexpr IncludeCriteria In = IncludeCriteria::Include;
constexpr IncludeCriteria It = IncludeCriteria::Intersect;
// The records built by noisy_pngs hold no detections, so they count as empty images and it is the
// fourth criterion that selects them.
const exports::FilterCriteria everything{In, In, In, In};

// `count` noisy RGB PNGs of `side` pixels (noise does not compress, so each copy is big).
std::vector<VeldariImageDetections> noisy_pngs(const fs::path& in, int count, int side) {
  fs::create_directories(in);
  // Only 0.png is generated and the others are copies of it, so any exported image can be checked
  // against this one source.
  run("convert -size " + std::to_string(side) + "x" + std::to_string(side) +
      " xc: +noise Random PNG24:" + quote(in / "0.png"));
  std::vector<VeldariImageDetections> results;
  for (int i = 0; i < count; ++i) {
    const fs::path file = in / (std::to_string(i) + ".png");
    // Index 0 is skipped because the file is already there, and copy_file throws when its target
    // exists.
    if (i > 0) fs::copy_file(in / "0.png", file);
    VeldariImageDetections r;
    r.file = file.string();
    results.push_back(std::move(r));
  }
  return results;
}

// Every file below `folder`, with its size.
std::vector<std::pair<std::string, std::uintmax_t>> files_below(const fs::path& folder) {
  std::vector<std::pair<std::string, std::uintmax_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // Names are relative to the folder, so a hidden file directly inside it shows up with a
    // leading dot.
    if (e.is_regular_file()) out.emplace_back(e.path().lexically_relative(folder), e.file_size());
  }
  return out;
}

TEST(ImageExportFailure, FullDiskLeavesNoPartialFileAndKeepsTheOlderOne) {
  test::TempDir dir;
  const auto results = noisy_pngs(dir / "in", 16, 160);  // about 77 KB each
  // Sixteen copies of about 77 KB need some 1.2 MB, while 256 KB holds three at most, so the disk
  // must fill up. The sources are made before the mount and lie outside it.
  test::ScratchMount disk(dir / "out", "size=256k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  const test::Bytes older = test::text_bytes("the copy of an earlier export");
  // Written after the mount, which would otherwise hide it. The name is also the target of the
  // last image, so the export has to deal with an older file in its way.
  test::write_file(dir / "out" / "15.png", older);

  auto done = exports::export_image(results, dir / "in", dir / "out", everything, {});
  // A full disk does not make the call itself fail; the losses appear in the counts.
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->selected, 16u);
  EXPECT_GT(done->failed, 0u);
  // How many copies fit depends on the file system, so only the sum is fixed: each selected image
  // is either written or failed.
  EXPECT_EQ(done->written + done->failed, 16u);
  EXPECT_EQ(done->first_failed, "No space left on device");
  EXPECT_EQ(done->unreadable, 0u);

  const test::Bytes source = test::read_bytes(dir / "in" / "0.png");
  for (const auto& [name, size] : files_below(dir / "out")) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(name.starts_with("."));  // no temporary file left behind
    // 15.png may hold the older text or a finished new copy, depending on whether there was room.
    // The size tells which, and a new copy goes on to the pixel check.
    if (name == "15.png" && size == older.size()) continue;
    // Every copy there is complete: it decodes to the source's pixels.
    EXPECT_EQ(test::magick_pixels(dir / "out" / name, "rgb"),
              test::magick_pixels(dir / "in" / "0.png", "rgb"));
  }
  EXPECT_EQ(source, test::read_bytes(dir / "in" / "0.png"));
}

TEST(ImageExportFailure, ReadOnlyFolderCountsEveryImage) {
  test::TempDir dir;
  const auto results = noisy_pngs(dir / "in", 3, 8);
  test::ScratchMount disk(dir / "out", "size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
  const test::Bytes older = test::text_bytes("older");
  test::write_file(dir / "out" / "1.png", older);
  // The older file has to be in place before this step, as nothing can be written afterwards.
  ASSERT_TRUE(disk.remount_read_only());

  auto done = exports::export_image(results, dir / "in", dir / "out", everything, {});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->selected, 3u);
  EXPECT_EQ(done->written, 0u);
  EXPECT_EQ(done->failed, 3u);
  EXPECT_EQ(done->first_failed, "Read-only file system");
  EXPECT_EQ(test::read_bytes(dir / "out" / "1.png"), older);
}

TEST(ImageExportFailure, PlantedLinksLeaveEverythingOutsideUntouched) {
  test::TempDir dir;
  auto results = noisy_pngs(dir / "in", 1, 8);
  fs::create_directories(dir / "in" / "sub");
  fs::copy_file(dir / "in" / "0.png", dir / "in" / "sub" / "b.png");
  fs::copy_file(dir / "in" / "0.png", dir / "in" / "c.png");
  for (const char* name : {"sub/b.png", "c.png"}) {
    VeldariImageDetections r;
    r.file = (dir / "in" / name).string();
    results.push_back(std::move(r));
  }
  const test::Bytes victim = test::text_bytes("someone else's file");
  test::write_file(dir / "victim.txt", victim);
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "out");
  // A relative link target is resolved from the folder holding the link, so this one leads from
  // out/0.png to victim.txt beside out.
  fs::create_symlink("../victim.txt", dir / "out" / "0.png");
  fs::create_directory_symlink("../elsewhere", dir / "out" / "sub");

  auto done = exports::export_image(results, dir / "in", dir / "out", everything, {});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(done->selected, 3u);
  EXPECT_EQ(done->written, 1u);  // c.png
  EXPECT_EQ(done->failed, 2u);
  // Both 0.png and sub/b.png fail, but the reason kept is that of 0.png, which comes first in the
  // results.
  EXPECT_EQ(done->first_failed, "\"0.png\" is a symbolic link, which the export does not follow");
  EXPECT_EQ(test::read_bytes(dir / "victim.txt"), victim);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // The link must still be a link: replacing it with a regular file would also leave the victim
  // intact, but is not what the export does.
  EXPECT_TRUE(fs::is_symlink(dir / "out" / "0.png"));
  EXPECT_TRUE(fs::is_regular_file(dir / "out" / "c.png"));
}

TEST(ImageExportFailure, UnreadableSourcesAreCountedWithTheFirstReason) {
  test::TempDir dir;
  auto results = noisy_pngs(dir / "in", 1, 8);
  test::write_file(dir / "in" / "broken.png", test::text_bytes("not an image"));
  VeldariImageDetections broken;
  broken.file = (dir / "in" / "broken.png").string();
  // The broken image goes in front, so a good one follows it and shows that the export carries on.
  results.insert(results.begin(), broken);
  auto done = exports::export_image(results, dir / "in", dir / "out", everything, {});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->selected, 2u);
  EXPECT_EQ(done->written, 1u);
  EXPECT_EQ(done->unreadable, 1u);
  EXPECT_EQ(done->first_unreadable, broken.file + ": not a JPEG or PNG file");
  // An image that cannot be read counts as unreadable and not as failed, which is kept for copies
  // that cannot be written.
  EXPECT_EQ(done->failed, 0u);
}

TEST(ImageExportFailure, StopsBeforeTheImagesNotYetStarted) {
  test::TempDir dir;
  const auto results = noisy_pngs(dir / "in", 40, 8);
  std::atomic<int> asked{0};
  // The callback answers false to calls one to three and true from the fourth on. The counter is
  // atomic so that several threads may ask at once.
  auto done = exports::export_image(results, dir / "in", dir / "out", everything, {},
                                    [&] { return ++asked > 3; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->stopped);
  EXPECT_LE(done->written, 3u);
  // Files on disk and the written count must agree, so stopping leaves no uncounted or
  // half-finished file behind.
  EXPECT_EQ(files_below(dir / "out").size(), done->written);
}

}  // namespace
}  // namespace veldari
