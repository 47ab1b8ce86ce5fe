#include "longrun/checkpoint.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace lr = veldari::longrun;
namespace s = veldari::structures;
using ojson = nlohmann::ordered_json;

namespace {

using veldari::test::read_file;
using veldari::test::write_file;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

class CheckpointTest : public ::testing::Test {
 protected:
  veldari::test::TempDir scratch_{"longrun-cp"};
  fs::path dir_ = scratch_.path();
};

lr::RunIdentity identity() {
  return {"/data/survey", "md_v5a.0.0-1280x1280.onnx", 281461925, 0.1f, true};
}

// Records that exercise every value a run can store, including floats whose decimal forms
// are easy to get wrong and texts that are not UTF-8.
lr::Checkpoint sample() {
  lr::Checkpoint c;
  c.identity = identity();
  s::VeldariImageDetections a;
  a.file = "cam1/IMG_0001.JPG";
  a.image_width = 1920;
  a.image_height = 1080;
  a.detections = {
      {0.2f, 0.25f, 0.1f, 0.3f, 0, 0.91f},
      {std::nextafter(0.3f, 1.0f), -0.0f, std::numeric_limits<float>::denorm_min(), 1.0f, 2,
       std::bit_cast<float>(0x7fc01234u)},  // a NaN with a payload
      {std::numeric_limits<float>::infinity(), 1e-38f, 0.99999994f, 0.0f, 1, 0.123456789f}};
  s::VeldariImageDetections empty;
  empty.file = "caf\xe9/x.jpg";  // Latin-1 bytes in a name
  empty.image_width = 1;
  empty.image_height = std::numeric_limits<std::uint32_t>::max();
  c.records = {
      a, empty,
      s::VeldariImageDetections::new_failed("cam2/IMG_0003.JPG",
                                            "line one\nline \"two\" \xff (code: -215)"),
      s::VeldariImageDetections::new_failed("back\\slash\tand\x01\x1f\x7f \xc3\xa9t\xc3\xa9.jpg",
                                            "\b\f\r \"quoted\" / done")};
  return c;
}

void expect_same(const lr::Checkpoint& got, const lr::Checkpoint& want) {
  EXPECT_TRUE(got.identity == want.identity);
  ASSERT_EQ(got.records.size(), want.records.size());
  for (std::size_t i = 0; i < want.records.size(); ++i) {
    const auto& g = got.records[i];
    const auto& w = want.records[i];
    EXPECT_EQ(g.file, w.file);
    EXPECT_EQ(g.error, w.error);
    EXPECT_EQ(g.image_width, w.image_width);
    EXPECT_EQ(g.image_height, w.image_height);
    ASSERT_EQ(g.detections.size(), w.detections.size());
    for (std::size_t k = 0; k < w.detections.size(); ++k) {
      const auto& gd = g.detections[k];
      const auto& wd = w.detections[k];
      EXPECT_EQ(bits(gd.x), bits(wd.x));
      EXPECT_EQ(bits(gd.y), bits(wd.y));
      EXPECT_EQ(bits(gd.width), bits(wd.width));
      EXPECT_EQ(bits(gd.height), bits(wd.height));
      EXPECT_EQ(gd.class_index, wd.class_index);
      EXPECT_EQ(bits(gd.confidence), bits(wd.confidence));
    }
  }
}

}  // namespace

TEST_F(CheckpointTest, RoundTripsBitForBit) {
  const fs::path file = dir_ / "run.checkpoint";
  ASSERT_TRUE(lr::save_checkpoint(sample(), file).has_value());
  const auto loaded = lr::load_checkpoint(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  ASSERT_TRUE(loaded->has_value());
  expect_same(**loaded, sample());
  // The text made record by record is the JSON form's own.
  EXPECT_EQ(lr::checkpoint_text(sample()), ojson(sample()).dump());
  // Saving what was loaded gives the same file, so a resumed run's checkpoint never drifts.
  ASSERT_TRUE(lr::save_checkpoint(**loaded, dir_ / "again").has_value());
  EXPECT_EQ(read_file(dir_ / "again"), read_file(file));
}

TEST_F(CheckpointTest, EmptyRunAndMissingFile) {
  lr::Checkpoint c;
  c.identity = identity();
  c.identity.recursive = false;
  ASSERT_TRUE(lr::save_checkpoint(c, dir_ / "empty").has_value());
  const auto loaded = lr::load_checkpoint(dir_ / "empty");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  expect_same(**loaded, c);

  const auto missing = lr::load_checkpoint(dir_ / "none");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(CheckpointTest, TruncatedFileReported) {
  const fs::path file = dir_ / "run.checkpoint";
  const std::string full = lr::checkpoint_text(sample());
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{1}, full.size() / 2, full.size() - 1}) {
    write_file(file, full.substr(0, length));
    const auto loaded = lr::load_checkpoint(file);
    ASSERT_FALSE(loaded.has_value()) << length;
    EXPECT_NE(loaded.error().message.find("is truncated (" + std::to_string(length) + " bytes)"),
              std::string::npos)
        << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(file.string()), std::string::npos);
  }
}

TEST_F(CheckpointTest, DamagedOrForeignFilesReported) {
  const std::string full = lr::checkpoint_text(sample());
  std::string digit = full;
  // One changed digit inside the first detection: still JSON, no longer the saved records.
  digit[digit.find("[[") + 3] = digit[digit.find("[[") + 3] == '1' ? '2' : '1';
  std::string garbage = full;
  garbage[full.size() / 2] = '\x01';
  struct Case {
    std::string text;
    const char* message;
  };
  for (const Case& c :
       {Case{digit, "is damaged (the records do not match their checksum)"},
        Case{garbage, "is not a veldari-detect checkpoint or is damaged (invalid JSON"},
        Case{"file,error,image_width\n", "is not a veldari-detect checkpoint or is damaged"},
        Case{R"({"images": []})", "is not a veldari-detect checkpoint"},
        Case{"[1, 2]", "is not a veldari-detect checkpoint"}}) {
    write_file(dir_ / "f", c.text);
    const auto loaded = lr::load_checkpoint(dir_ / "f");
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_NE(loaded.error().message.find(c.message), std::string::npos) << loaded.error().message;
  }
}

// Records that are consistent JSON with a correct checksum but could never come from a run.
TEST_F(CheckpointTest, StrictAboutRecordContents) {
  struct Case {
    const char* what;
    void (*mutate)(ojson& doc);
    const char* message;
  };
  const Case cases[] = {
      {"negative class", [](ojson& d) { d["records"][0]["detections"][0][4] = -1; },
       "class_index: expected an unsigned integer"},
      {"float bits too wide", [](ojson& d) { d["records"][0]["detections"][0][0] = 1ull << 32; },
       "x: out of range"},
      {"float as decimal", [](ojson& d) { d["records"][0]["detections"][0][5] = 0.5; },
       "confidence: expected an unsigned integer"},
      {"short detection", [](ojson& d) { d["records"][0]["detections"][0].erase(5); },
       "expected six numbers"},
      {"error with a size", [](ojson& d) { d["records"][2]["image_width"] = 10; },
       "neither processed nor failed"},
      {"no size, no error", [](ojson& d) { d["records"][1].erase("image_height"); },
       "neither processed nor failed"},
      {"no file", [](ojson& d) { d["records"][1].erase("file"); }, "missing \"file\""},
      {"bad hex",
       [](ojson& d) {
         d["records"][1]["file"] = ojson{{"hex", "zz"}};
       },
       "bad hex"},
      {"count", [](ojson& d) { d["record_count"] = 2; }, "record_count does not match"},
      {"threshold", [](ojson& d) { d["identity"].erase("threshold_bits"); },
       "missing \"threshold_bits\""},
      {"recursive", [](ojson& d) { d["identity"]["recursive"] = 1; }, "recursive: expected"},
      {"version", [](ojson& d) { d["version"] = 2; }, "format version 2"},
  };
  for (const Case& c : cases) {
    ojson doc = sample();
    c.mutate(doc);
    doc["checksum"] = lr::records_checksum(doc["records"]);
    write_file(dir_ / "f", doc.dump());
    const auto loaded = lr::load_checkpoint(dir_ / "f");
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_NE(loaded.error().message.find(c.message), std::string::npos)
        << c.what << ": " << loaded.error().message;
  }
}

TEST(RunIdentity, MismatchNamesEveryDifference) {
  const auto base = identity();
  EXPECT_EQ(lr::identity_mismatch(base, base), std::nullopt);
  struct Case {
    void (*change)(lr::RunIdentity&);
    const char* message;
  };
  const Case cases[] = {
      {[](lr::RunIdentity& i) { i.folder = "/data/other"; },
       "folder /data/survey, now /data/other"},
      {[](lr::RunIdentity& i) { i.model_name = "fixture.onnx"; },
       "model md_v5a.0.0-1280x1280.onnx (281461925 bytes), now fixture.onnx (281461925 bytes)"},
      {[](lr::RunIdentity& i) { i.model_size = 5; },
       "model md_v5a.0.0-1280x1280.onnx (281461925 bytes), now md_v5a.0.0-1280x1280.onnx (5 "
       "bytes)"},
      {[](lr::RunIdentity& i) { i.threshold = 0.2f; }, "threshold 0.1, now 0.2"},
      // Equal as printed to few digits, different as floats: still another run.
      {[](lr::RunIdentity& i) { i.threshold = std::nextafter(0.1f, 1.0f); },
       "threshold 0.1, now 0.10000001"},
      {[](lr::RunIdentity& i) { i.recursive = false; },
       "subfolders with subfolders, now without subfolders"},
  };
  for (const Case& c : cases) {
    auto now = base;
    c.change(now);
    const auto text = lr::identity_mismatch(base, now);
    ASSERT_TRUE(text.has_value()) << c.message;
    EXPECT_EQ(*text, c.message);
  }
  auto both = base;
  both.folder = "/x";
  both.recursive = false;
  EXPECT_EQ(lr::identity_mismatch(base, both),
            "folder /data/survey, now /x; subfolders with subfolders, now without subfolders");
}

TEST_F(CheckpointTest, IdentityOfAFolderHowEverItIsWritten) {
  fs::create_directories(dir_ / "photos");
  write_file(dir_ / "model.onnx", std::string(1234, 'm'));
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(dir_);
  const auto a = lr::make_run_identity("photos", "model.onnx", 0.1f, true);
  const auto b = lr::make_run_identity("./photos/", dir_ / "model.onnx", 0.1f, true);
  const auto c = lr::make_run_identity(dir_ / "photos" / "", "model.onnx", 0.1f, true);
  const auto missing = lr::make_run_identity("photos", "nothing.onnx", 0.1f, true);
  fs::current_path(saved_cwd);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->folder, (dir_ / "photos").string());
  EXPECT_EQ(a->model_name, "model.onnx");
  EXPECT_EQ(a->model_size, 1234u);
  EXPECT_TRUE(*a == *b);
  EXPECT_TRUE(*a == *c);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("nothing.onnx"), std::string::npos);
}
