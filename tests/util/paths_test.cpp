/*
 * Checks the path helpers in two ways: text rules over tables of literal paths, and file identity
 * against real files and links. The text tests touch no disk, so their rows hold whether or not
 * the named paths exist. The identity test first builds a small tree in a temporary directory,
 * then compares paths in it. Table loops use EXPECT and print their inputs, so one failing row
 * does not hide the rest.
 */
#include "util/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace veldari::util {
namespace {

namespace fs = std::filesystem;

struct RelCase {
  const char* path;
  const char* base;
  const char* expected;
};

// Paths are compared component by component after dropping empty and "." parts. Each base
// component left after the common start becomes one "..", then the rest of the path follows:
// "/data/other/x.jpg" against "/data/survey" shares "data", leaves "survey" and gives
// "../other/x.jpg". Equal paths give an empty string, not ".". A ".." left over in the base cannot
// be turned into a climb, so that path comes back unchanged, as does a mix of absolute and
// relative.
const RelCase relative_cases[] = {
    {"/data/survey/cam1/IMG_0001.JPG", "/data/survey", "cam1/IMG_0001.JPG"},
    {"/data/survey/IMG_0001.JPG", "/data/survey", "IMG_0001.JPG"},
    {"/data/survey", "/data/survey", ""},
    {"/data/survey/", "/data/survey", ""},
    {"/data/survey/a/b/c.jpg", "/data/survey/", "a/b/c.jpg"},
    {"/data//survey///a//b.jpg", "/data/survey//", "a/b.jpg"},
    {"/data/./survey/./a/./b.jpg", "/data/survey/.", "a/b.jpg"},
    {"/data/other/x.jpg", "/data/survey", "../other/x.jpg"},
    {"/x.jpg", "/data/survey", "../../x.jpg"},
    {"/data/survey", "/data/survey/cam1/deep", "../.."},
    {"/data/Survey/a.jpg", "/data/survey", "../Survey/a.jpg"},  // no case folding
    {"/data/survey/../a.jpg", "/data/survey", "../a.jpg"},      // ".." not resolved
    {"/data/survey/a b/c, d.jpg", "/data/survey", "a b/c, d.jpg"},
    {"/", "/", ""},
    {"/a.jpg", "/", "a.jpg"},
    {"rel/dir/a.jpg", "rel", "dir/a.jpg"},
    {"./rel/a.jpg", "rel", "a.jpg"},
    {"a.jpg", ".", "a.jpg"},
    // No relative form: kept as it is.
    {"/data/a.jpg", "data", "/data/a.jpg"},
    {"data/a.jpg", "/data", "data/a.jpg"},
    {"/data/a.jpg", "/data/x/../y", "/data/a.jpg"},
};

TEST(RelativePath, Table) {
  for (const auto& c : relative_cases) {
    EXPECT_EQ(relative_path(c.path, c.base), c.expected) << "path " << c.path << " base " << c.base;
  }
}

TEST(SamePath, ComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // An empty path and "." both reduce to no components and so match, while "/data" and "data"
  // differ only in the root, which counts.
  const Case cases[] = {
      {"/data/survey", "/data/survey", true},
      {"/data/survey", "/data/survey/", true},
      {"/data//survey", "/data/survey", true},
      {"/data/./survey/.", "/data/survey", true},
      {"/data/survey", "/data/Survey", false},
      {"/data/survey", "/data/survey/out", false},
      {"/data/survey/..", "/data", false},  // links are not resolved, so neither is ".."
      {"/data", "data", false},
      {"/", "//", true},
      {"", ".", true},
  };
  // Both argument orders are checked, since the answer must not depend on which path comes first.
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// The image paths of a run against its folder: the progress event's text and the checkpoint's
// key, which differ only where a path does not lie below the folder.
TEST(RunPaths, EventPathAndCheckpointKey) {
  struct Case {
    const char* image;
    const char* folder;
    const char* event;
    const char* key;
  };
  // The folder must end at a component boundary: "/data/surveyX" shares the text "/data/survey"
  // but is not below it. After the cut, leading separators go too, so "/data/survey//a.jpg" gives
  // "a.jpg". For a single image used as its own folder the event falls back to the file name,
  // while the key is empty.
  const Case cases[] = {
      {"/data/survey/cam1/a.jpg", "/data/survey", "cam1/a.jpg", "cam1/a.jpg"},
      {"/data/survey/a.jpg", "/data/survey/", "a.jpg", "a.jpg"},
      {"/data/survey//a.jpg", "/data/survey", "a.jpg", "a.jpg"},
      // The event cuts the folder text off as written; the key ignores trailing separators.
      {"/data/survey/a.jpg", "/data/survey//", "/data/survey/a.jpg", "a.jpg"},
      {"/data/./survey/a.jpg", "/data/survey", "/data/./survey/a.jpg", "a.jpg"},
      {"/a.jpg", "/", "a.jpg", "a.jpg"},
      {"rel/a.jpg", "rel", "a.jpg", "a.jpg"},
      // A single image given as the run's folder.
      {"/data/one.jpg", "/data/one.jpg", "one.jpg", ""},
      // Not below the folder: the event shows the path as it is.
      {"/data/surveyX/a.jpg", "/data/survey", "/data/surveyX/a.jpg", "../surveyX/a.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_path(c.image, c.folder), c.event) << c.image << " in " << c.folder;
    EXPECT_EQ(checkpoint_key(c.image, c.folder), c.key) << c.image << " in " << c.folder;
  }
}

TEST(StaysBelow, OnlyRelativePathsWithoutClimbing) {
  struct Case {
    const char* path;
    bool below;
  };
  // Any ".." that ends or climbs is refused, even "a/..", which only returns to the start. A path
  // must also name something: the empty path and one with a trailing separator both fail.
  const Case cases[] = {
      {"a.jpg", true},      {"cam1/a.jpg", true}, {"./a.jpg", true},
      {"", false},          {"/a.jpg", false},    {"../a.jpg", false},
      {"a/../../b", false}, {"cam1/", false},     {"a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(stays_below(c.path), c.below) << c.path;
}

TEST(SameFile, ThroughOtherSpellingsAndLinks) {
  test::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directory(root / "sub");
  {
    std::FILE* f = std::fopen((root / "a.csv").c_str(), "w");
    std::fclose(f);
  }
  fs::create_symlink(root / "a.csv", root / "link.csv");
  fs::create_symlink(root / "sub", root / "sublink");
  // A hard link needs an existing target, so a.csv is created first; symlinks do not. The
  // assertion stops the test here because the hard.csv row means nothing without the link.
  ASSERT_EQ(::link((root / "a.csv").c_str(), (root / "hard.csv").c_str()), 0);
  // Links to files not made yet: a writer creates the file they name.
  fs::create_symlink(root / "sub/later.csv", root / "dangling.csv");
  // A relative target is resolved from the link's own directory, not the working directory. This
  // makes a chain of two: relative.csv to dangling.csv to sub/later.csv, which does not exist.
  fs::create_symlink("dangling.csv", root / "relative.csv");
  struct Case {
    fs::path a;
    fs::path b;
    bool same;
  };
  // Existing files can match by identity, which is how hard.csv equals a.csv without any link to
  // follow. Files not made yet have no identity, so their directory and final name must decide:
  // sub and sublink are one directory, hence the two new.csv paths match.
  const Case cases[] = {
      {root / "a.csv", root / "a.csv", true},
      {root / "a.csv", root / "./sub/../a.csv", true},
      {root / "a.csv", root / "link.csv", true},
      {root / "a.csv", root / "hard.csv", true},
      {root / "sub/new.csv", root / "sublink/new.csv", true},  // neither exists yet
      {root / "sub/new.csv", root / "sub//new.csv", true},
      {root / "sub/later.csv", root / "dangling.csv", true},
      {root / "sub/later.csv", root / "relative.csv", true},
      {root / "a.csv", root / "dangling.csv", false},
      {root / "a.csv", root / "b.csv", false},
      {root / "sub/new.csv", root / "new.csv", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_file(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_file(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(RefuseNul, NamesThePathAndTheReason) {
  EXPECT_TRUE(refuse_nul("/data/survey"));
  // The explicit length keeps all 7 bytes, including the NUL and the "x" after it; built from the
  // literal alone, the string would end at "/data".
  const std::string with_nul("/data\0x", 7);
  auto refused = refuse_nul(with_nul, "Cannot create");
  // Must stop the test on success, since there is then no error to read below.
  ASSERT_FALSE(refused);
  // The message carries the whole path, NUL included, rather than cutting it at that byte.
  EXPECT_EQ(refused.error().message, "Cannot create \"" + with_nul + "\": Invalid argument");
}

}  // namespace
}  // namespace veldari::util
