// Image discovery over temporary trees.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opencv_yolov5/helpers.hpp"
#include "support/deep_folder.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace y = veldari::opencv_yolov5;
using veldari::test::TempDir;

namespace {
// The single byte is no picture, so the tests below depend on names and file types, not on
// content. The parent folder must exist already; a failed open goes unreported.
void touch(const fs::path& p) { std::ofstream(p).put('x'); }

// Names relative to `root`, in result order.
std::vector<std::string> relative(const std::vector<fs::path>& paths, const fs::path& root) {
  // lexically_relative works on the text of the path alone. Links are not resolved, so a file
  // found through linked_dir keeps that name in the result.
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(root).string());
  return out;
}

// The system lists a folder in no set order, so tests that care only about the set of names sort
// first.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}
}  // namespace

TEST(IsImagePath, Table) {
  struct Case {
    const char* path;
    bool image;
  };
  // A dot that starts the name does not start an extension, so ".png" has none, while "..png" is
  // the stem "." with the extension ".png". "dir.jpg/" ends in a separator and so has an empty
  // file name. Only the first element spells out Case; it gives the list its type.
  for (const Case c : {Case{"a.jpg", true},
                       {"a.JPG", true},
                       {"b.jpeg", true},
                       {"b.JpEg", true},
                       {"c.png", true},
                       {"c.pNg", true},
                       {"/x/y/._IMG_0001.JPG", true},
                       {"..png", true},
                       {"a.b.png", true},
                       {"d.tif", false},
                       {"e.txt", false},
                       {".png", false},
                       {"png", false},
                       {"a.", false},
                       {"a.jpg.", false},
                       {"a.jpgx", false},
                       {"a.jp", false},
                       {"a.gif", false},
                       {"a.webp", false},
                       {"a.heic", false},
                       {"a.bmp", false},
                       {"", false},
                       {"dir.jpg/", false},
                       {"a.j\xc3\xa9g", false},
                       {"\xff\xfe.jpg", true}}) {
    EXPECT_EQ(y::is_image_path(c.path), c.image) << c.path;
  }
}

TEST(EnumerateImages, ExtensionsAndCase) {
  TempDir dir;
  for (const char* name : {"a.JPG", "b.jpeg", "c.Png", "d.tif", "e.txt", ".png", "._IMG.JPG"}) {
    touch(dir.path() / name);
  }
  auto r = y::enumerate_images(dir.path(), false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(sorted(relative(*r, dir.path())),
            (std::vector<std::string>{"._IMG.JPG", "a.JPG", "b.jpeg", "c.Png"}));
}

TEST(EnumerateImages, DepthFirstInListingOrder) {
  TempDir dir;
  const fs::path root = dir.path();
  touch(root / "a.jpg");
  touch(root / "b.jpg");
  fs::create_directories(root / "x" / "deeper");
  touch(root / "x" / "1.png");
  touch(root / "x" / "deeper" / "2.png");
  // A folder named like an image must not be reported itself, yet the image inside it must be
  // found.
  fs::create_directory(root / "folder.jpg");
  touch(root / "folder.jpg" / "3.jpg");
  fs::create_directory(root / "empty");

  auto flat = y::enumerate_images(root, false);
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_EQ(sorted(relative(*flat, root)), (std::vector<std::string>{"a.jpg", "b.jpg"}));

  // Expected order: the top folder's listing order, each sub-folder's images in its place.
  auto deep = y::enumerate_images(root, true);
  ASSERT_TRUE(deep) << deep.error().message;
  const std::vector<std::string> got = relative(*deep, root);
  // The set of names comes first and stops the test if it is wrong, since the position checks
  // below assume these five entries.
  ASSERT_EQ(sorted(got), (std::vector<std::string>{"a.jpg", "b.jpg", "folder.jpg/3.jpg", "x/1.png",
                                                   "x/deeper/2.png"}));
  std::vector<std::string> top_order;
  // Read again with the walk's own kind of listing. This relies on an unchanged folder being
  // listed in the same order twice, so nothing may be created in root between the walk and this
  // loop.
  for (const auto& e : fs::directory_iterator(root)) top_order.push_back(e.path().filename());
  // Index of the next result not yet matched. For a listing of b.jpg, x, empty, a.jpg, folder.jpg
  // it goes 1, 3, 3, 4, 5.
  std::size_t at = 0;
  for (const std::string& name : top_order) {
    if (name == "x") {
      ASSERT_LE(at + 2, got.size());
      // Whether 1.png or deeper comes first depends on the listing of x, so the pair is sorted.
      // The two must still be neighbours, in the place of x.
      EXPECT_EQ(sorted({got[at], got[at + 1]}),
                (std::vector<std::string>{"x/1.png", "x/deeper/2.png"}));
      at += 2;
    } else if (name == "folder.jpg") {
      EXPECT_EQ(got.at(at++), "folder.jpg/3.jpg");
    } else if (name != "empty") {
      EXPECT_EQ(got.at(at++), name);
    }
  }
  // Nothing may be left over after the last top-level name.
  EXPECT_EQ(at, got.size());
}

TEST(EnumerateImages, PathIsAFile) {
  TempDir dir;
  touch(dir.path() / "one.jpg");
  touch(dir.path() / "notes.txt");
  auto image = y::enumerate_images(dir.path() / "one.jpg", true);
  ASSERT_TRUE(image);
  EXPECT_EQ(*image, std::vector<fs::path>{dir.path() / "one.jpg"});
  // A file that is no image is a success with an empty list, not an error.
  auto other = y::enumerate_images(dir.path() / "notes.txt", true);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST(EnumerateImages, SymbolicLinks) {
  TempDir dir;
  // The walk starts one level below the temporary folder, so that outside can be reached only
  // through links.
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  touch(outside / "real.jpg");
  touch(root / "sub" / "s.jpg");
  fs::create_symlink(outside / "real.jpg", root / "link.jpg");
  fs::create_directory_symlink(outside, root / "linked_dir");
  fs::create_symlink(dir.path() / "nowhere.jpg", root / "dangling.jpg");
  // Resolving this link never ends at a file, and the one above ends at a missing one. Both are
  // left out without failing the walk.
  fs::create_symlink(root / "self.jpg", root / "self.jpg");  // a link to itself
  // Cycles: a link back to the top folder and one to its own parent.
  fs::create_directory_symlink(root, root / "sub" / "to_root");
  // A relative target is resolved from the folder that holds the link, so ".." in sub leads to
  // root.
  fs::create_directory_symlink("..", root / "sub" / "up");

  auto flat = y::enumerate_images(root, false);
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_EQ(relative(*flat, root), std::vector<std::string>{"link.jpg"});

  // If folders could be walked twice, s.jpg would turn up again as sub/to_root/sub/s.jpg, and so
  // on through the cycle.
  auto deep = y::enumerate_images(root, true);
  ASSERT_TRUE(deep) << deep.error().message;
  // Each folder is walked once, whatever the number of routes to it.
  EXPECT_EQ(sorted(relative(*deep, root)),
            (std::vector<std::string>{"link.jpg", "linked_dir/real.jpg", "sub/s.jpg"}));
}

TEST(EnumerateImages, NamesThatAreNotUtf8) {
  TempDir dir;
  // A hex escape runs on as long as hex digits follow; here "-" and "." end them.
  const std::string name = "\xff\xfe-\xc3.JPG";
  touch(dir.path() / name);
  auto r = y::enumerate_images(dir.path(), true);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // native() gives the bytes as stored, with no conversion that could alter them.
  EXPECT_EQ(r->front().filename().native(), name);
}

TEST(EnumerateImages, FailuresNameThePathAndTheReason) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  auto r = y::enumerate_images(missing, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "Cannot read \"" + missing.string() + "\": No such file or directory");

  // Only the part before a NUL byte would reach the system; the path as given names nothing.
  const fs::path with_nul = dir.path().native() + std::string(1, '\0') + "x";
  auto nul = y::enumerate_images(with_nul, true);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "Cannot read \"" + with_nul.string() + "\": Invalid argument");

  const fs::path fifo = dir.path() / "pipe";
  // A pipe exists but is neither a folder nor a regular file. Opening one for reading normally
  // blocks until a writer comes, and there is none here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto not_folder = y::enumerate_images(fifo, true);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error().message,
            "Cannot list folder \"" + fifo.string() + "\": Not a directory");
}

namespace {
// Runs `body` in a child process without root's right to read every folder (as the user
// nobody when the tests run as root) and returns what it wrote.
std::string without_root(const std::function<std::string()>& body) {
  // Without root the permission bits already apply, so no child is needed.
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  // The child leaves through _exit, which runs no destructors. Otherwise its copy of TempDir could
  // delete the folder while the parent still uses it.
  if (child == 0) {
    ::close(fds[0]);
    // The group has to go first: once the user is no longer root, setgid to another group is not
    // permitted.
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? body() : "setuid failed";
    const ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[512];
  // read returns 0 only when no write end is open, so the parent closes its own before this loop.
  // Reading before waitpid also means a child with much to say cannot block on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// The result crosses a pipe from the child, so it has to be plain text.
std::string describe(const veldari::util::Result<std::vector<fs::path>>& r) {
  if (!r) return "error: " + r.error().message;
  return "images: " + std::to_string(r->size());
}
}  // namespace

TEST(EnumerateImages, UnreadableFolder) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // reachable for the unprivileged child
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  touch(locked / "inside.jpg");
  touch(dir.path() / "a.jpg");
  // Only after inside.jpg is written, since nothing could be created in the folder afterwards
  // without root.
  fs::permissions(locked, fs::perms::none);

  EXPECT_EQ(without_root([&] { return describe(y::enumerate_images(dir.path(), true)); }),
            "error: Cannot list folder \"" + locked.string() + "\": Permission denied");
  // Without recursion the locked folder is never opened.
  EXPECT_EQ(without_root([&] { return describe(y::enumerate_images(dir.path(), false)); }),
            "images: 1");
  // Given back so that the temporary folder can be emptied and removed by a user who is not root.
  fs::permissions(locked, fs::perms::owner_all);
}

namespace {
std::string describe_run(const veldari::util::Result<y::Discovery>& r) {
  if (!r) return "error: " + r.error().message;
  std::string out = "images: " + std::to_string(r->images.size());
  for (const auto& s : r->skipped) out += "; skipped: " + s;
  return out;
}
}  // namespace

// A run's walk goes on past what it cannot read below the top folder and names it; the top
// folder itself is still a failure.
TEST(DiscoverImages, SkipsAndNamesWhatCannotBeRead) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);  // reachable for the unprivileged child
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  touch(locked / "inside.jpg");
  touch(dir.path() / "a.jpg");
  // A readable folder beside the locked one: its b.jpg and a.jpg make the 2 images.
  fs::create_directory(dir.path() / "z");
  touch(dir.path() / "z" / "b.jpg");
  fs::permissions(locked, fs::perms::none);
  EXPECT_EQ(
      without_root([&] { return describe_run(y::discover_images(dir.path(), true)); }),
      "images: 2; skipped: Cannot list folder \"" + locked.string() + "\": Permission denied");
  // The same folder that was skipped above is an error when it is the top of the walk.
  EXPECT_EQ(without_root([&] { return describe_run(y::discover_images(locked, true)); }),
            "error: Cannot list folder \"" + locked.string() + "\": Permission denied");
  // From here on inside.jpg can be read by any owner, which makes the count below 3: a.jpg,
  // z/b.jpg and locked/inside.jpg.
  fs::permissions(locked, fs::perms::owner_all);

  // A path too long for the system, whoever runs the walk.
  const fs::path deep = veldari::test::make_too_deep(dir.path() / "z");
  const auto found = y::discover_images(dir.path(), true);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->images.size(), 3u);
  ASSERT_EQ(found->skipped.size(), 1u);
  // Only the two ends of the message are compared, leaving out the very long path between them.
  EXPECT_TRUE(found->skipped[0].starts_with("Cannot read \"" + dir.str() + "/z/"));
  EXPECT_TRUE(found->skipped[0].ends_with("\": File name too long")) << found->skipped[0];
  // The strict walk (merging parts) still fails on it.
  EXPECT_FALSE(y::enumerate_images(dir.path(), true));
}
