/*
 * Saves and loads settings through real files in a temporary folder. load_settings has no error to
 * return: a file it cannot use yields the defaults, which the tests tell apart by writing other
 * values. The threshold and the subfolder choice are required, and a fault in either discards the
 * file, while scoring, engine and last folder fall back one by one. save_settings does report
 * failure, so its result is checked before anything is read back.
 */
#include "main/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace veldari::main {
namespace {

using testing::TempDir;

TEST(Settings, SavedSettingsReadBackAndTheFolderIsMade) {
  TempDir dir;
  // Neither of the two folders exists yet, so the save has to make both before it can write.
  const auto file = dir.path() / "config" / "veldari-detector" / "settings.json";
  Settings kept;
  // 0.35, false and yolov5 differ from the defaults 0.1, true and objectness. A member lost on the
  // way would come back as its default and fail below.
  kept.confidence_threshold = 0.35;
  kept.include_subfolders = false;
  kept.scoring = opencv_yolov5::Scoring::yolov5;
  kept.engine = opencv_yolov5::Engine::opencv;
  kept.last_folder = "/data/traps/Site_A";
  ASSERT_TRUE(save_settings(kept, file).has_value());
  const Settings read = load_settings(file);
  // Exact equality on a double: the saved text has to carry enough digits to give the same value
  // back.
  EXPECT_EQ(read.confidence_threshold, 0.35);
  EXPECT_FALSE(read.include_subfolders);
  EXPECT_EQ(read.scoring, opencv_yolov5::Scoring::yolov5);
  EXPECT_EQ(read.engine, opencv_yolov5::Engine::opencv);
  EXPECT_EQ(read.last_folder, "/data/traps/Site_A");
  // Saved again over the first: the new values win.
  Settings again;
  // The other members stay at their defaults, so the checks after this save also show that nothing
  // of the first one lingers: the folder goes from a path back to empty. A threshold of exactly
  // 1.0 is still in range.
  again.confidence_threshold = 1.0;
  ASSERT_TRUE(save_settings(again, file).has_value());
  EXPECT_EQ(load_settings(file).confidence_threshold, 1.0);
  EXPECT_TRUE(load_settings(file).include_subfolders);
  EXPECT_EQ(load_settings(file).scoring, opencv_yolov5::Scoring::objectness);
  EXPECT_EQ(load_settings(file).engine, opencv_yolov5::DEFAULT_ENGINE);
  EXPECT_EQ(load_settings(file).last_folder, "");
}

TEST(Settings, TheRuleEngineAndFolderAreReadWhereTheyCanBeAndDefaultOtherwise) {
  using opencv_yolov5::Engine;
  using opencv_yolov5::Scoring;
  // Taken from the library's constant, so the table holds whichever engine is the default.
  constexpr Engine default_engine = opencv_yolov5::DEFAULT_ENGINE;
  const struct {
    const char* what;
    // Raw JSON text put in before the closing brace, hence the comma each non-empty one starts
    // with.
    const char* extra;  // members after the threshold and the subfolder choice
    Scoring scoring;
    Engine engine;
    const char* folder;
  } cases[] = {
      {"none (a file of an earlier version)", "", Scoring::objectness, default_engine, ""},
      {"all", R"(, "scoring": "yolov5", "engine": "opencv", "lastFolder": "/cards/cam 2")",
       Scoring::yolov5, Engine::opencv, "/cards/cam 2"},
      {"a rule this version does not know", R"(, "scoring": "yolov9")", Scoring::objectness,
       default_engine, ""},
      {"a rule that is no text", R"(, "scoring": 1)", Scoring::objectness, default_engine, ""},
      {"an engine this version does not know", R"(, "engine": "cuda", "scoring": "yolov5")",
       Scoring::yolov5, default_engine, ""},
      {"an engine that is no text", R"(, "engine": ["opencv"])", Scoring::objectness,
       default_engine, ""},
      {"a folder that is no text", R"(, "scoring": "yolov5", "lastFolder": 7)", Scoring::yolov5,
       default_engine, ""},
      {"a null folder", R"(, "lastFolder": null, "engine": "opencv")", Scoring::objectness,
       Engine::opencv, ""},
  };
  TempDir dir;
  const auto file = dir.path() / "settings.json";
  for (const auto& c : cases) {
    // Each case overwrites the same file. The extra text `, "scoring": 1` for example gives an
    // object of three members whose first two are valid.
    testing::write_bytes(
        file,
        std::string(R"({"confidenceThreshold": 0.4, "includeSubfolders": false)") + c.extra + "}");
    const Settings read = load_settings(file);
    // 0.4 and false are not the defaults, so they prove that a bad optional member does not cost
    // the required ones.
    EXPECT_EQ(read.confidence_threshold, 0.4) << c.what;
    EXPECT_FALSE(read.include_subfolders) << c.what;
    // Each optional member is judged alone: beside the unknown engine "cuda" the rule yolov5 is
    // still taken.
    EXPECT_EQ(read.scoring, c.scoring) << c.what;
    EXPECT_EQ(read.engine, c.engine) << c.what;
    EXPECT_EQ(read.last_folder, c.folder) << c.what;
  }
}

TEST(Settings, AnythingButAWholeValidFileGivesTheDefaults) {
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
    // One bad or absent required member resets both. A file with just includeSubfolders false
    // still reads as true, and 1.5 or -0.1 becomes 0.1 rather than being clamped to 1 or 0.
    EXPECT_EQ(read.confidence_threshold, 0.1) << c.what;
    EXPECT_TRUE(read.include_subfolders) << c.what;
  }
  EXPECT_EQ(load_settings(dir.path() / "missing.json").confidence_threshold, 0.1);
  // A folder in the file's place cannot be read either.
  EXPECT_EQ(load_settings(dir.path()).confidence_threshold, 0.1);
}

TEST(Settings, AFileThatCannotBeWrittenIsAnError) {
  TempDir dir;
  testing::write_bytes(dir.path() / "blocker", "a file where the folder should be");
  // "blocker" is a regular file, so no folder can be made at that path. The failure has to come
  // back in the result, not as an exception.
  EXPECT_FALSE(save_settings(Settings{}, dir.path() / "blocker" / "settings.json").has_value());
}

// A pipe in the file's place is neither waited on (no writer, no reader would ever come) nor
// written; a huge file is not read whole.
TEST(Settings, OnlyARegularFileOfModestSizeIsReadOrWritten) {
  TempDir dir;
  const auto pipe = dir.path() / "pipe.json";
  // The owner may read and write the pipe, so its permissions are not what gets it refused.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(load_settings(pipe).confidence_threshold, 0.1);
  const auto saved = save_settings(Settings{}, pipe);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message,
            "Cannot save the settings: \"" + pipe.native() + "\" is not a regular file");

  // Valid settings followed by 3 GiB of nothing (a sparse file).
  const auto huge = dir.path() / "huge.json";
  // This text alone would load as 0.3, so the 0.1 expected below means the file as a whole was
  // turned down.
  testing::write_bytes(huge, R"({"confidenceThreshold": 0.3, "includeSubfolders": false})");
  // The shift is done in uintmax_t because 3 << 30 does not fit a 32-bit int. The file grows to
  // 3221225472 bytes, and the added part reads as zeros.
  std::filesystem::resize_file(huge, std::uintmax_t{3} << 30);
  EXPECT_EQ(load_settings(huge).confidence_threshold, 0.1);
  // And written anew over it.
  Settings settings;
  settings.confidence_threshold = 0.4;
  // The size of the old file does not stop a save. Reading 0.4 back shows that its long tail is
  // gone, since a file still that large would give 0.1.
  ASSERT_TRUE(save_settings(settings, huge).has_value());
  EXPECT_EQ(load_settings(huge).confidence_threshold, 0.4);
}

}  // namespace
}  // namespace veldari::main
