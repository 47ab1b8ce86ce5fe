/*
 * Checks that settings survive a save and a load, and that loading falls back to the defaults
 * (threshold 0.1, subfolders included) instead of failing. Saving does report failure, through its
 * result. Each test works in its own temporary folder, so no test reads another's file.
 */
#include "main/settings.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace veldari::app {
namespace {

using testing::TempDir;

TEST(Settings, SavedSettingsReadBackAndTheFolderIsMade) {
  TempDir dir;
  const auto file = dir.path() / "config" / "veldari-detector" / "settings.json";
  ASSERT_TRUE(save_settings(Settings{0.35, false}, file).has_value());
  const Settings read = load_settings(file);
  EXPECT_EQ(read.confidence_threshold, 0.35);
  EXPECT_FALSE(read.include_subfolders);
  // Saved again over the first: the new values win.
  ASSERT_TRUE(save_settings(Settings{1.0, true}, file).has_value());
  EXPECT_EQ(load_settings(file).confidence_threshold, 1.0);
  EXPECT_TRUE(load_settings(file).include_subfolders);
}

TEST(Settings, AnythingButAWholeValidFileGivesTheDefaults) {
  // The rows use 0.3 and false where they can, both unlike the defaults 0.1 and true. A loader
  // that kept the one good value of a half-valid file would therefore fail here: with the
  // threshold missing, the valid false must still give way to true.
  const struct {
    const char* what;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{\"confidenceThreshold\": 0.3,"},
      {"not an object", "[0.3, true]"},
      {"threshold missing", R"({"includeSubfolders": false})"},
      {"subfolders missing", R"({"confidenceThreshold": 0.3})"},
      {"threshold a text", R"({"confidenceThreshold": "0.3", "includeSubfolders": false})"},
      {"threshold above 1", R"({"confidenceThreshold": 1.5, "includeSubfolders": false})"},
      {"threshold below 0", R"({"confidenceThreshold": -0.1, "includeSubfolders": false})"},
      {"subfolders a number", R"({"confidenceThreshold": 0.3, "includeSubfolders": 0})"},
      {"binary", "\xff\xfe\x00\x01"},
  };
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  for (const auto& c : cases) {
    testing::write_bytes(file, c.text);
    const Settings read = load_settings(file);
    EXPECT_EQ(read.confidence_threshold, 0.1) << c.what;
    EXPECT_TRUE(read.include_subfolders) << c.what;
  }
  EXPECT_EQ(load_settings(dir.path() / "missing.json").confidence_threshold, 0.1);
  // A folder in the file's place cannot be read either.
  EXPECT_EQ(load_settings(dir.path()).confidence_threshold, 0.1);
}

TEST(Settings, AFileThatCannotBeWrittenIsAnError) {
  TempDir dir;
  // A plain file as parent makes the save fail even for root, whom permission bits would not stop.
  testing::write_bytes(dir.path() / "blocker", "a file where the folder should be");
  EXPECT_FALSE(save_settings(Settings{}, dir.path() / "blocker" / "settings.json").has_value());
}

}  // namespace
}  // namespace veldari::app
