#include "longrun/resume.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "longrun/checkpoint_lock.hpp"
#include "longrun/journal_format.hpp"
#include "longrun/journal_read.hpp"
#include "longrun/journal_write.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/file_stamp.hpp"

namespace fs = std::filesystem;
namespace lr = veldari::longrun;
namespace s = veldari::structures;

namespace {

using veldari::test::read_file;
const lr::RunIdentity ID{"/data/survey", "model.onnx", 10, 0.1f, true, "00000000000000aa"};

s::VeldariImageDetections detected(std::string file, float conf) {
  s::VeldariImageDetections r;
  r.file = std::move(file);
  r.image_width = 64;
  r.image_height = 48;
  r.detections = {{0.1f, 0.2f, 0.3f, 0.4f, 0, conf}};
  return r;
}

std::vector<std::string> files_of(const fs::path& checkpoint) {
  const auto loaded = lr::load_checkpoint(checkpoint);
  EXPECT_TRUE(loaded.has_value() && loaded->has_value());
  std::vector<std::string> files;
  if (loaded && *loaded) {
    for (const auto& r : (*loaded)->records) files.push_back(r.file);
  }
  return files;
}

// Plays the part of the processing run: asks for the saved records of every image first, then
// goes through the images in list order, "detects" those without one, and reports the list
// after each append.
struct FakeRun {
  FakeRun(veldari::run_hooks::RunHooks h, std::vector<std::string> images)
      : hooks(std::move(h)), paths(std::move(images)) {
    for (const auto& p : paths) known.push_back(hooks.previous_record(p));
  }
  void next() {
    const std::size_t i = list.size();
    if (!known[i]) {
      detected_files.push_back(paths[i]);
      known[i] = detected(paths[i], confidence);
    }
    list.push_back(std::move(*known[i]));
    hooks.on_record(list);
  }

  veldari::run_hooks::RunHooks hooks;
  std::vector<std::string> paths;
  std::vector<std::optional<s::VeldariImageDetections>> known;
  std::vector<s::VeldariImageDetections> list;
  std::vector<std::string> detected_files;
  float confidence = 0.5f;
};

std::size_t line_count(const fs::path& file) {
  const std::string text = read_file(file);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ResumeTest : public ::testing::Test {
 protected:
  veldari::test::TempDir scratch_{"longrun-resume"};
  fs::path dir_ = scratch_.path();
  fs::path file_ = dir_ / "run.checkpoint";
};

}  // namespace

TEST_F(ResumeTest, FreshRunSavesEveryNNewImages) {
  auto run = lr::ResumableRun::open(file_, ID, "/data/survey/", 2);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  // Written at once, empty, so an unwritable path shows before any work.
  EXPECT_TRUE(files_of(file_).empty());

  FakeRun fake(run->hooks(),
               {"/data/survey/a.jpg", "/data/survey/sub/b.jpg", "/data/survey/c.jpg"});
  fake.next();
  EXPECT_TRUE(files_of(file_).empty());
  fake.next();
  EXPECT_EQ(files_of(file_), (std::vector<std::string>{"a.jpg", "sub/b.jpg"}));
  const auto after_first_batch = fs::file_size(file_);
  fake.next();
  EXPECT_EQ(files_of(file_).size(), 2u);
  ASSERT_TRUE(run->save().has_value());
  EXPECT_EQ(files_of(file_), (std::vector<std::string>{"a.jpg", "sub/b.jpg", "c.jpg"}));
  // Appended, not rewritten: the header and the first batch are still there as they were.
  EXPECT_EQ(line_count(file_), 3u);
  EXPECT_EQ(run->bytes_written(), fs::file_size(file_));
  EXPECT_GT(fs::file_size(file_), after_first_batch);
  EXPECT_EQ(run->reused(), 0u);
  EXPECT_FALSE(run->save_error().has_value());
  ASSERT_TRUE(run->remove().has_value());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ResumeTest, ResumeReusesSavedRecordsAndKeepsUnreachedOnes) {
  // gone.jpg is no longer in the folder: its record stays in the checkpoint until the end.
  lr::Checkpoint saved{ID,
                       std::nullopt,
                       {detected("a.jpg", 0.25f), detected("b.jpg", 0.75f),
                        detected("c.jpg", 0.125f), detected("gone.jpg", 1.0f)}};
  ASSERT_TRUE(lr::save_checkpoint(saved, file_).has_value());

  auto run = lr::ResumableRun::open(file_, ID, "/data/survey", 1);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->saved_records(), 4u);
  FakeRun fake(run->hooks(), {"/data/survey/a.jpg", "/data/survey/new.jpg", "/data/survey/b.jpg",
                              "/data/survey/c.jpg"});
  fake.next();  // reused: nothing new to save
  EXPECT_EQ(files_of(file_), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "gone.jpg"}));
  fake.next();  // detected: saved (every image here)
  // Cut off here: the checkpoint holds what was done and what is still to come, although the
  // run has already been given the saved records of b.jpg and c.jpg.
  EXPECT_EQ(files_of(file_),
            (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "gone.jpg", "new.jpg"}));

  fake.next();
  fake.next();
  EXPECT_EQ(fake.detected_files, (std::vector<std::string>{"/data/survey/new.jpg"}));
  EXPECT_EQ(run->reused(), 3u);
  // Reused records come back whole, with the run's full path.
  ASSERT_EQ(fake.list.size(), 4u);
  EXPECT_EQ(fake.list[2].file, "/data/survey/b.jpg");
  EXPECT_EQ(fake.list[2].detections.at(0).confidence, 0.75f);
  ASSERT_TRUE(run->save().has_value());
  EXPECT_EQ(files_of(file_),
            (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "gone.jpg", "new.jpg"}));
  // The end: header, the records in one batch, the end line.
  ASSERT_TRUE(run->finish().has_value());
  EXPECT_EQ(line_count(file_), 3u);
  const auto loaded = lr::load_checkpoint(file_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_TRUE((*loaded)->complete);
  EXPECT_EQ((*loaded)->records.size(), 5u);
}

TEST_F(ResumeTest, APhotoReplacedOrTouchedSinceItsRecordIsDetectedAgain) {
  const fs::path folder = dir_ / "photos";
  fs::create_directories(folder);
  for (const char* name : {"same.jpg", "replaced.jpg", "touched.jpg", "unstamped.jpg"}) {
    veldari::test::write_file(folder / name, std::string("photo ") + name);
  }
  const auto stamped = [&folder](const char* name, float conf) {
    auto r = detected(name, conf);
    const auto now = veldari::util::file_stamp(folder / name);
    EXPECT_TRUE(now.has_value());
    r.stamp = s::ImageStamp{now->size, now->mtime_ns};
    return r;
  };
  // unstamped.jpg's record was kept before stamps were: it is taken as it is.
  lr::Checkpoint saved{ID,
                       std::nullopt,
                       {stamped("same.jpg", 0.25f), stamped("replaced.jpg", 0.75f),
                        stamped("touched.jpg", 0.125f), detected("unstamped.jpg", 1.0f)}};
  ASSERT_TRUE(lr::save_checkpoint(saved, file_).has_value());
  // Another photo under the old name (a card formatted and filled again), and the same bytes
  // with another modification time.
  veldari::test::write_file(folder / "replaced.jpg", "another photo, longer than the first");
  fs::last_write_time(folder / "touched.jpg",
                      fs::last_write_time(folder / "touched.jpg") + std::chrono::seconds(5));

  auto run = lr::ResumableRun::open(file_, ID, folder.native(), 1);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  std::vector<std::string> paths;
  for (const char* name : {"same.jpg", "replaced.jpg", "touched.jpg", "unstamped.jpg"}) {
    paths.push_back((folder / name).native());
  }
  FakeRun fake(run->hooks(), paths);
  for (std::size_t i = 0; i < paths.size(); ++i) fake.next();
  EXPECT_EQ(fake.detected_files, (std::vector<std::string>{paths[1], paths[2]}));
  EXPECT_EQ(run->reused(), 2u);
  // The new records take the old ones' places in the checkpoint.
  ASSERT_TRUE(run->finish().has_value());
  const auto loaded = lr::load_checkpoint(file_);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  ASSERT_EQ((*loaded)->records.size(), 4u);
  EXPECT_EQ((*loaded)->records[0].detections.at(0).confidence, 0.25f);
  EXPECT_EQ((*loaded)->records[1].detections.at(0).confidence, 0.5f);
  EXPECT_EQ((*loaded)->records[2].detections.at(0).confidence, 0.5f);
  EXPECT_EQ((*loaded)->records[3].detections.at(0).confidence, 1.0f);
}

TEST_F(ResumeTest, RefusesWhatItCannotUseAndLeavesItAlone) {
  lr::Checkpoint saved{ID, std::nullopt, {detected("a.jpg", 0.25f)}};
  ASSERT_TRUE(lr::save_checkpoint(saved, file_).has_value());
  const std::string before = read_file(file_);

  auto other = ID;
  other.threshold = 0.3f;
  const auto refused = lr::ResumableRun::open(file_, other, "/data/survey", 500);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Checkpoint " + file_.string() + " belongs to another run (threshold 0.1, now 0.3)");
  EXPECT_EQ(read_file(file_), before);

  const auto as_shard = lr::ResumableRun::open(file_, ID, "/data/survey", 500, lr::Shard{1, 4});
  ASSERT_FALSE(as_shard.has_value());
  EXPECT_EQ(as_shard.error().message,
            "Checkpoint " + file_.string() + " is a whole run, not the part of shard 1/4");
  EXPECT_EQ(read_file(file_), before);

  const std::string header = before.substr(0, before.find('\n') + 1);
  std::ofstream(file_, std::ios::trunc) << header.substr(0, header.size() / 2);
  const auto truncated = lr::ResumableRun::open(file_, ID, "/data/survey", 500);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_NE(truncated.error().message.find("truncated"), std::string::npos);
  EXPECT_EQ(read_file(file_), header.substr(0, header.size() / 2));

  const auto unwritable = lr::ResumableRun::open(dir_ / "no" / "such" / "dir", ID, "/d", 500);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_NE(unwritable.error().message.find("no/such/dir"), std::string::npos)
      << unwritable.error().message;
}

// Two runs started together both find no checkpoint and both write one; even one over the
// same folder would add its records beside the other's. The second is refused while the first
// holds the checkpoint, and named what holds it.
TEST_F(ResumeTest, ASecondRunIsRefusedWhileTheFirstHoldsTheCheckpoint) {
  auto first = lr::ResumableRun::open(file_, ID, "/data/survey", 500);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const std::string before = read_file(file_);
  const auto second = lr::ResumableRun::open(file_, ID, "/data/survey", 500);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message.find("The checkpoint " + file_.string() +
                                        " is in use by another run (process " +
                                        std::to_string(::getpid())),
            std::string::npos)
      << second.error().message;
  EXPECT_EQ(read_file(file_), before);
  // Let go with the run (its lock file with it); the next run takes it.
  first = lr::ResumableRun::open(dir_ / "other.checkpoint", ID, "/data/survey", 500);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(fs::exists(lr::CheckpointLock::file_of(file_)));
  EXPECT_TRUE(lr::ResumableRun::open(file_, ID, "/data/survey", 500).has_value());
}

// A crash in the middle of an append: the torn line is cut off at open (so that later batches
// follow whole lines), said once, and its images are run again.
TEST_F(ResumeTest, TornLastBatchCutOffAndRunAgain) {
  lr::Checkpoint saved{ID, std::nullopt, {detected("a.jpg", 0.25f)}};
  ASSERT_TRUE(lr::save_checkpoint(saved, file_).has_value());
  const std::string whole = read_file(file_);
  const std::string torn = lr::batch_line(std::vector{detected("b.jpg", 0.75f)});
  std::ofstream(file_, std::ios::app) << torn.substr(0, torn.size() / 2);

  auto run = lr::ResumableRun::open(file_, ID, "/data/survey", 1);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_TRUE(run->note().has_value());
  EXPECT_NE(run->note()->find("partly written batch"), std::string::npos);
  EXPECT_EQ(read_file(file_), whole);
  FakeRun fake(run->hooks(), {"/data/survey/a.jpg", "/data/survey/b.jpg"});
  fake.next();
  fake.next();
  EXPECT_EQ(fake.detected_files, (std::vector<std::string>{"/data/survey/b.jpg"}));
  EXPECT_EQ(files_of(file_), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

// The part of one shard: its hooks keep only the shard's images, and it is refused as the
// part of another shard or as the checkpoint of a whole run.
TEST_F(ResumeTest, ShardPartKeepsItsImagesAndItsShard) {
  const lr::Shard shard{1, 3};
  {
    auto run = lr::ResumableRun::open(file_, ID, "/data/survey", 500, shard);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    const auto hooks = run->hooks();
    ASSERT_TRUE(hooks.include_image);
    std::size_t kept = 0;
    for (int i = 0; i < 60; ++i) {
      const std::string rel = "cam" + std::to_string(i % 4) + "/IMG_" + std::to_string(i) + ".JPG";
      const bool in_shard = lr::shard_of(rel, 3) == 1;
      EXPECT_EQ(hooks.include_image("/data/survey/" + rel), in_shard) << rel;
      kept += in_shard ? 1 : 0;
    }
    // Not all, not none: the hash spreads the names.
    EXPECT_GT(kept, 5u);
    EXPECT_LT(kept, 40u);
    ASSERT_TRUE(run->finish().has_value());
  }

  const auto loaded = lr::load_checkpoint(file_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->shard, shard);
  const auto other = lr::ResumableRun::open(file_, ID, "/data/survey", 500, lr::Shard{2, 3});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "Checkpoint " + file_.string() +
                                       " is the part of shard 1/3, not the part of shard 2/3");
  const auto whole = lr::ResumableRun::open(file_, ID, "/data/survey", 500);
  ASSERT_FALSE(whole.has_value());
  EXPECT_NE(whole.error().message.find("is the part of shard 1/3, not a whole run"),
            std::string::npos);
  EXPECT_TRUE(lr::ResumableRun::open(file_, ID, "/data/survey", 500, shard).has_value());
}

// Images recorded again (a run that does not ask for the saved records) leave their earlier
// records behind as dead weight; once that is more than half the journal, it is rewritten.
TEST_F(ResumeTest, JournalCompactedWhenMostlyDead) {
  std::vector<std::string> images;
  for (int i = 0; i < 20; ++i) images.push_back("/data/survey/img" + std::to_string(i) + ".jpg");
  std::vector<std::size_t> lines_after;
  for (int round = 0; round < 4; ++round) {
    auto run = lr::ResumableRun::open(file_, ID, "/data/survey", 20);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    auto hooks = run->hooks();
    hooks.previous_record = [](const std::string&) {
      return std::optional<s::VeldariImageDetections>{};
    };
    FakeRun fake(hooks, images);
    fake.confidence = 0.125f * static_cast<float>(round + 1);
    for (std::size_t i = 0; i < images.size(); ++i) fake.next();
    lines_after.push_back(line_count(file_));
    // Whatever the journal looks like, it holds each image once, with its latest record.
    const auto loaded = lr::load_checkpoint(file_);
    ASSERT_TRUE(loaded && *loaded);
    ASSERT_EQ((*loaded)->records.size(), images.size());
    EXPECT_EQ((*loaded)->records[7].detections.at(0).confidence, fake.confidence);
  }
  // Header and one batch, then a second batch, then rewritten to one.
  EXPECT_EQ(lines_after[0], 2u);
  EXPECT_EQ(lines_after[1], 3u);
  EXPECT_EQ(lines_after[2], 2u);
  EXPECT_EQ(lines_after[3], 3u);
}
