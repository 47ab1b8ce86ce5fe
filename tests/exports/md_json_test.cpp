#include "exports/md_json.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace lr = veldari::exports;
namespace s = veldari::structures;

namespace {

using veldari::test::read_file;
using veldari::test::TempDir;

s::VeldariImageDetections processed(std::string file, std::vector<s::VeldariDetection> d) {
  s::VeldariImageDetections r;
  r.file = std::move(file);
  r.image_width = 1920;
  r.image_height = 1080;
  r.detections = std::move(d);
  return r;
}

const char* const EXAMPLE_ERROR =
    "OpenCV(4.6.0) imgcodecs: can't read \"cam2/IMG_0003.JPG\",\nbad marker (code: -215)";

// The three images of the CSV file's worked example, with paths already relative.
std::vector<s::VeldariImageDetections> worked_example() {
  return {processed("cam1/IMG_0001.JPG",
                    {{0.2f, 0.25f, 0.1f, 0.3f, 0, 0.91f}, {0.6f, 0.5f, 0.05f, 0.1f, 1, 0.42f}}),
          processed("cam1/IMG_0002.JPG", {}),
          s::VeldariImageDetections::new_failed("cam2/IMG_0003.JPG", EXAMPLE_ERROR)};
}

const lr::MdRunInfo EXAMPLE_INFO{"md_v5a.0.0-1280x1280.onnx", "2026-12-21 08:30:00", 1280,
                                 "objectness"};

s::VeldariImageDetections sized(std::string file, std::uint32_t w, std::uint32_t h,
                                std::vector<s::VeldariDetection> d) {
  auto r = processed(std::move(file), std::move(d));
  r.image_width = w;
  r.image_height = h;
  return r;
}

// A run over /survey in listing order, not in name order, with the values whose rounding and
// escaping the golden file checks by hand:
//   0.1245f (shortest text 0.1245) -> 0.125; 0.0005f -> 0.001; 0.9995f -> 1.0 (all to 3);
//   0.12345f -> 0.1235; 0.00005f -> 0.0001; 0.33333334f -> 0.3333; 0.14999998f -> 0.15 (to 4);
//   x 0.75 with width 0.5 is cut to 0.25 at the edge before rounding;
//   "ä" is \u00e4 and U+1D49C (four bytes in UTF-8) the surrogate pair \ud835\udc9c.
std::vector<s::VeldariImageDetections> fixture_run() {
  return {
      sized("/survey/b.jpg", 640, 480,
            {{0.12345f, 0.00005f, 0.5f, 0.33333334f, 0, 0.1245f},
             {0.75f, 0.25f, 0.5f, 0.14999998f, 1, 0.0005f}}),
      sized("/survey/a/z.jpg", 1920, 1080, {{0.0f, 0.0f, 1.0f, 1.0f, 2, 0.9995f}}),
      sized("/survey/\xc3\xa4.jpg", 100, 100, {}),
      s::VeldariImageDetections::new_failed(
          "/survey/\xf0\x9d\x92\x9c.jpg",
          "OpenCV(4.6.0) /build/opencv/modules/imgproc/src/resize.cpp:4052: error: "
          "(-215:Assertion failed) !ssize.empty() in function 'resize'\n (code: -215)",
          s::FailureKind::image_access),
      s::VeldariImageDetections::new_failed("/survey/B.jpg", "boom\n (code: -2)"),
      sized("/survey/a b.jpg", 10, 10, {}),
  };
}

lr::MdOptions with_sizes() {
  lr::MdOptions o;
  o.image_size = true;
  return o;
}

std::string python_check(const fs::path& file, const std::string& extra = "") {
  // LC_ALL=C with UTF-8 mode off: Python opens text files as ASCII, as a reader under a plain
  // POSIX locale does.
  return std::string("LC_ALL=C PYTHONUTF8=0 ") + VELDARI_PYTHON + " " + VELDARI_SOURCE_DIR +
         "/tests/exports/check_md.py '" + file.string() + "'" + extra;
}

}  // namespace

TEST(MdJson, FixtureRunMatchesTheHandCheckedFile) {
  TempDir dir;
  const fs::path file = dir.path() / "md.json";
  ASSERT_TRUE(
      lr::export_md_json(fixture_run(), "/survey", EXAMPLE_INFO, with_sizes(), file).has_value());
  EXPECT_EQ(read_file(file), veldari::test::read_file(fs::path(VELDARI_SOURCE_DIR) /
                                                      "tests/exports/golden/md_batch.json"));
  // The file is the whole document and nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // Python's json module is the independent reader of every field the format requires.
  EXPECT_EQ(std::system(python_check(file).c_str()), 0);
}

TEST(MdJson, WorkedExampleReadBackByPython) {
  TempDir dir;
  const fs::path file = dir.path() / "md.json";
  ASSERT_TRUE(lr::export_md_json(worked_example(), "", EXAMPLE_INFO, {}, file).has_value());
  ::setenv("MD_ERROR", EXAMPLE_ERROR, 1);
  EXPECT_EQ(std::system(python_check(file, " --worked-example \"$MD_ERROR\"").c_str()), 0)
      << read_file(file);
}

TEST(MdJson, PathPrefixGoesInFrontOfEveryName) {
  lr::MdOptions options;
  options.path_prefix = "site 4/cam1/";
  const auto doc = lr::md_document(fixture_run(), "/survey", EXAMPLE_INFO, options);
  std::vector<std::string> files;
  for (const auto& image : doc["images"]) files.push_back(image["file"]);
  EXPECT_EQ(files, (std::vector<std::string>{"site 4/cam1/B.jpg", "site 4/cam1/a b.jpg",
                                             "site 4/cam1/a/z.jpg", "site 4/cam1/b.jpg",
                                             "site 4/cam1/\xc3\xa4.jpg",
                                             "site 4/cam1/\xf0\x9d\x92\x9c.jpg"}));
  // Without --md-image-size no image has a size.
  for (const auto& image : doc["images"]) EXPECT_FALSE(image.contains("width")) << image.dump();
}

TEST(MdJson, ImageGivenAsTheFolderIsNamedByItsFileName) {
  const auto doc =
      lr::md_document({processed("/survey/IMG_7.JPG", {})}, "/survey/IMG_7.JPG", EXAMPLE_INFO);
  EXPECT_EQ(doc["images"][0]["file"], "IMG_7.JPG");
}

TEST(MdJson, BoxesCutAtTheImageEdgesThenRounded) {
  struct Case {
    float x, y, w, h;
    const char* bbox;
  };
  const float nan = std::nanf("");
  for (const Case c : {Case{0.9f, 0.0f, 0.1f, 1.0f, "[0.9,0.0,0.1,1.0]"},      // touching: kept
                       Case{0.75f, 0.5f, 0.5f, 0.75f, "[0.75,0.5,0.25,0.5]"},  // past: cut
                       Case{1.0f, 1.0f, 0.3f, 0.3f, "[1.0,1.0,0.0,0.0]"},
                       Case{0.12344999f, 0.99995f, 0.00004999f, 1.0f, "[0.1234,1.0,0.0,0.0001]"},
                       Case{0.5f, 0.5f, nan, 2.0f, "[0.5,0.5,0.0,0.5]"}}) {  // never produced
    const auto doc =
        lr::md_document({processed("a.jpg", {{c.x, c.y, c.w, c.h, 0, 0.5f}})}, "", EXAMPLE_INFO);
    EXPECT_EQ(doc["images"][0]["detections"][0]["bbox"].dump(), c.bbox);
  }
}

TEST(MdJson, EmptyRunAndInvalidTexts) {
  const auto empty = lr::md_document({}, "", EXAMPLE_INFO);
  EXPECT_TRUE(empty["images"].is_array());
  EXPECT_TRUE(empty["images"].empty());
  EXPECT_EQ(empty["detection_categories"].dump(), R"({"1":"animal","2":"person","3":"vehicle"})");

  // Bytes that are not UTF-8 (possible in file names) must not break the document.
  auto bad = s::VeldariImageDetections::new_failed("caf\xe9.jpg", "no \xff");
  TempDir dir;
  ASSERT_TRUE(lr::export_md_json({bad}, "", EXAMPLE_INFO, {}, dir.path() / "x.json").has_value());
  const std::string text = read_file(dir.path() / "x.json");
  EXPECT_NE(text.find(R"("file": "caf\ufffd.jpg")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("failure_detail": "no \ufffd")"), std::string::npos) << text;
}

TEST(MdJson, NamesThatReadAlikeOnceRepairedAreWrittenWithTheirBytes) {
  // Three names that all repair to "cam/caf\ufffd.jpg" (one of them valid UTF-8 with that very
  // text), and one that repairs to a text of its own.
  const std::vector<s::VeldariImageDetections> records = {
      processed("cam/caf\xe9.jpg", {}), processed("cam/caf\xe8.jpg", {}),
      processed("cam/caf\xef\xbf\xbd.jpg", {}), processed("cam/na\xefve.jpg", {})};
  const auto doc = lr::md_document(records, "", EXAMPLE_INFO);
  std::vector<std::string> files;
  for (const auto& image : doc["images"]) files.push_back(image["file"]);
  EXPECT_EQ(files,
            (std::vector<std::string>{"cam/caf\\xE8.jpg", "cam/caf\\xE9.jpg",
                                      "cam/caf\xef\xbf\xbd.jpg", "cam/na\xef\xbf\xbdve.jpg"}));
}

TEST(MdJson, DetectorMetadataFromModelName) {
  struct Case {
    const char* name;
    lr::MdDetectorMetadata metadata;
  };
  for (const Case& c :
       {Case{"md_v5a.0.0-1280x1280.onnx", {"v5a.0.0", 0.2, 0.05}},
        Case{"md_v5a.0.1.pt", {"v5a.0.0", 0.2, 0.05}},
        Case{"md_v5b.0.0.pt", {"v5b.0.0", 0.2, 0.05}}, Case{"md_v4.1.0.pb", {"unknown", 0.2, 0.1}},
        Case{"MD_v5a.0.0.onnx", {"unknown", 0.2, 0.1}}, Case{"grid.onnx", {"unknown", 0.2, 0.1}},
        Case{"", {"unknown", 0.2, 0.1}}}) {
    EXPECT_EQ(lr::md_detector_metadata(c.name), c.metadata) << c.name;
  }
  lr::MdRunInfo info = EXAMPLE_INFO;
  info.detector = "grid.onnx";
  info.scoring = "yolov5";
  const auto meta = lr::md_document({}, "", info)["info"]["detector_metadata"];
  EXPECT_EQ(meta.dump(),
            R"({"megadetector_version":"unknown","typical_detection_threshold":0.2,)"
            R"("conservative_detection_threshold":0.1,"image_size":1280,"scoring":"yolov5",)"
            R"("engine":"opencv"})");
}

TEST(MdJson, CompletionTimeText) {
  const auto text = lr::md_time_text(std::chrono::system_clock::now());
  ASSERT_EQ(text.size(), 19u) << text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0') {
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      EXPECT_EQ(text[i], want) << text;
    }
  }
}

TEST(MdJson, UnwritablePathFailsAndKeepsOldFile) {
  TempDir dir;
  const fs::path file = dir.path() / "md.json";
  { std::ofstream(file) << "old"; }
  // A directory in the way of the rename.
  ASSERT_FALSE(lr::export_md_json(worked_example(), "", EXAMPLE_INFO, {}, dir.path()).has_value());
  const auto missing =
      lr::export_md_json(worked_example(), "", EXAMPLE_INFO, {}, dir.path() / "no/md.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("no/md.json"), std::string::npos);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
