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

const lr::MdRunInfo EXAMPLE_INFO{"md_v5a.0.0-1280x1280.onnx", "2026-12-21 08:30:00", 1280};

}  // namespace

TEST(MdJson, WorkedExampleReadBackByPython) {
  TempDir dir;
  const fs::path file = dir.path() / "md.json";
  ASSERT_TRUE(lr::export_md_json(worked_example(), EXAMPLE_INFO, file).has_value());
  // Python's json module is the independent reader; the script checks the format's rules and
  // every field of the example.
  const std::string command = std::string(VELDARI_PYTHON) + " " + VELDARI_SOURCE_DIR +
                              "/tests/exports/check_md.py '" + file.string() +
                              "' --worked-example \"$MD_ERROR\"";
  ::setenv("MD_ERROR", EXAMPLE_ERROR, 1);
  EXPECT_EQ(std::system(command.c_str()), 0) << read_file(file);
  // The file is the whole document and nothing else is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(file).back(), '\n');
}

TEST(MdJson, DocumentKeysInOrder) {
  const auto doc = lr::md_document(worked_example(), EXAMPLE_INFO);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"info", "detection_categories", "images"}));
  keys.clear();
  for (const auto& [k, v] : doc["info"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format_version", "detector",
                                            "detection_completion_time", "detector_metadata"}));
  // A failed image has its reason and no detections at all, not an empty list.
  const auto& failed = doc["images"][2];
  EXPECT_EQ(failed["failure"], EXAMPLE_ERROR);
  EXPECT_FALSE(failed.contains("detections"));
}

TEST(MdJson, FloatsWrittenAsShortestTexts) {
  const float odd = 0.123456789f;
  const auto doc =
      lr::md_document({processed("a.jpg", {{odd, 0.0f, 1.0f, 0.5f, 2, odd}})}, EXAMPLE_INFO);
  const std::string text = doc.dump();
  EXPECT_NE(text.find("\"conf\":0.12345679"), std::string::npos) << text;
  EXPECT_NE(text.find("\"bbox\":[0.12345679,0.0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"category\":\"3\""), std::string::npos) << text;
  // Read as a float, the written text gives the stored float back.
  EXPECT_EQ(static_cast<float>(doc["images"][0]["detections"][0]["conf"].get<double>()), odd);
}

TEST(MdJson, BoxesCutAtTheImageEdges) {
  struct Case {
    float x, y, w, h;
    float want_w, want_h;
  };
  const float nan = std::nanf("");
  for (const Case c : {Case{0.9f, 0.0f, 0.1f, 1.0f, 0.1f, 1.0f},     // touching the edge: kept
                       Case{0.75f, 0.5f, 0.5f, 0.75f, 0.25f, 0.5f},  // reaching past: cut
                       Case{1.0f, 1.0f, 0.3f, 0.3f, 0.0f, 0.0f},
                       Case{0.5f, 0.5f, nan, 2.0f, 0.0f, 0.5f}}) {  // never produced; still sane
    const auto doc =
        lr::md_document({processed("a.jpg", {{c.x, c.y, c.w, c.h, 0, 0.5f}})}, EXAMPLE_INFO);
    const auto& bbox = doc["images"][0]["detections"][0]["bbox"];
    SCOPED_TRACE(bbox.dump());
    EXPECT_EQ(static_cast<float>(bbox[0].get<double>()), c.x);
    EXPECT_EQ(static_cast<float>(bbox[1].get<double>()), c.y);
    EXPECT_EQ(static_cast<float>(bbox[2].get<double>()), c.want_w);
    EXPECT_EQ(static_cast<float>(bbox[3].get<double>()), c.want_h);
  }
}

TEST(MdJson, EmptyRunAndInvalidTexts) {
  const auto empty = lr::md_document({}, EXAMPLE_INFO);
  EXPECT_TRUE(empty["images"].is_array());
  EXPECT_TRUE(empty["images"].empty());
  EXPECT_EQ(empty["detection_categories"].dump(), R"({"1":"animal","2":"person","3":"vehicle"})");

  // Bytes that are not UTF-8 (possible in file names) must not break the document.
  auto bad = s::VeldariImageDetections::new_failed("caf\xe9.jpg", "no \xff");
  TempDir dir;
  ASSERT_TRUE(lr::export_md_json({bad}, EXAMPLE_INFO, dir.path() / "x.json").has_value());
  const auto doc = nlohmann::json::parse(read_file(dir.path() / "x.json"));
  EXPECT_EQ(doc["images"][0]["file"], "caf\xef\xbf\xbd.jpg");
  EXPECT_EQ(doc["images"][0]["failure"], "no \xef\xbf\xbd");
}

TEST(MdJson, VersionFromModelName) {
  struct Case {
    const char* name;
    const char* version;
  };
  for (const Case c :
       {Case{"md_v5a.0.0-1280x1280.onnx", "v5a.0.0"}, Case{"md_v5b.0.0.pt", "v5b.0.0"},
        Case{"md_v1000.0.0-redwood.onnx", "v1000.0.0"}, Case{"fixture_model.onnx", "v5a.0.0"},
        Case{"", "v5a.0.0"}}) {
    EXPECT_EQ(lr::md_version_of(c.name), c.version) << c.name;
  }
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
  ASSERT_FALSE(lr::export_md_json(worked_example(), EXAMPLE_INFO, dir.path()).has_value());
  const auto missing =
      lr::export_md_json(worked_example(), EXAMPLE_INFO, dir.path() / "no/md.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("no/md.json"), std::string::npos);
  EXPECT_EQ(read_file(file), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
