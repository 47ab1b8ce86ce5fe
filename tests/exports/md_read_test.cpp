/*
 * Checks how a MegaDetector batch file is turned into image records. Reading has two steps:
 * read_md_file() loads the JSON from disk, and md_records() checks its structure and builds the
 * records, resolving file names against a folder. The tests feed md_records() either a fixture
 * file or JSON parsed in place, paired with a name that appears in error messages. Both steps
 * return a result that must be tested before its value or error is used.
 */
#include "exports/md_read.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace veldari::exports {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

const fs::path example = fs::path(VELDARI_SOURCE_DIR) / "tests/fixtures/batch/published_form.json";

TEST(MdRead, TakesAFileInThePublishedLayoutAsRecords) {
  auto input = read_md_file(example);
  ASSERT_TRUE(input) << input.error().message;
  auto read = md_records(*input, "/cards");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->records.size(), 5u);
  // `names` keeps each name as the file spells it, backslash included, whereas the record's path
  // gets the folder in front and forward slashes.
  EXPECT_EQ(read->names, (std::vector<std::string>{"north/IMG_0101.JPG", "north/VID_0102.MP4",
                                                   "south/IMG_0201.JPG", "south/IMG_0202.JPG",
                                                   "west\\IMG_0301.JPG"}));
  const auto& r = read->records;
  EXPECT_EQ(r[0].file, "/cards/north/IMG_0101.JPG");
  ASSERT_EQ(r[0].detections.size(), 2u);
  EXPECT_EQ(r[0].detections[1].class_index, 0u);
  EXPECT_FLOAT_EQ(r[0].detections[1].confidence, 0.043f);
  EXPECT_FLOAT_EQ(r[0].detections[1].x, 0.6125f);
  EXPECT_EQ(r[1].detections.at(0).class_index, 1u);  // the video's person
  EXPECT_TRUE(r[2].detections.empty());
  EXPECT_FALSE(r[2].error);
  EXPECT_FALSE(r[3].error);  // "failure": null is a processed image
  EXPECT_EQ(r[3].detections.at(0).class_index, 2u);
  EXPECT_EQ(r[4].file, "/cards/west/IMG_0301.JPG");
  EXPECT_EQ(r[4].error, "Failure image access");
  // The minimum over the detections read, here the second box of the first image.
  EXPECT_FLOAT_EQ(read->lowest_confidence, 0.043f);
  // Compared exactly as a double; a threshold narrowed to float would fail, since 0.2f differs
  // from 0.2.
  EXPECT_EQ(read->typical_threshold, 0.2);
}

TEST(MdRead, KnowsTheCategoriesByNameAndPassesOverOthersAndUnusableBoxes) {
  // Of the five boxes in a.jpg two survive. "group" is no known class, one bbox has three numbers
  // and one confidence is a string, so these are passed over without failing the file. Names match
  // whatever their case, so "Human" under id 9 gives class 1, and the numeric category 0 counts
  // like the string "0".
  const auto doc = ordered_json::parse(R"({
    "info": {"format_version": "1.6"},
    "detection_categories": {"0": "Animal", "5": "group", "9": "Human"},
    "images": [
      {"file": "/abs/a.jpg", "width": 640, "height": 480, "detections": [
        {"category": "5", "conf": 0.9, "bbox": [0, 0, 1, 1]},
        {"category": "9", "conf": 0.8, "bbox": [0.5, 0.5, 0.75, 0.75]},
        {"category": "0", "conf": 0.7, "bbox": [0, 0, 1]},
        {"category": "0", "conf": "high", "bbox": [0, 0, 1, 1]},
        {"category": 0, "conf": 0.6, "bbox": [0.1, 0.1, 0.2, 0.2]}]},
      {"file": "b.jpg", "failure": "image access failure", "failure_detail": "truncated"}]})");
  auto read = md_records({"x.json", doc}, "/cards");
  ASSERT_TRUE(read) << read.error().message;
  const auto& a = read->records[0];
  // An absolute name is not placed under the /cards folder.
  EXPECT_EQ(a.file, "/abs/a.jpg");
  EXPECT_EQ(a.image_width, 640u);
  ASSERT_EQ(a.detections.size(), 2u);
  EXPECT_EQ(a.detections[0].class_index, 1u);
  // The box starts at 0.5, so its width of 0.75 is cut to 1 - 0.5 = 0.5.
  EXPECT_FLOAT_EQ(a.detections[0].width, 0.5f);  // cut at the picture's edge
  EXPECT_EQ(a.detections[1].class_index, 0u);
  EXPECT_EQ(read->records[1].error, "image access failure: truncated");
  EXPECT_EQ(read->records[1].failure_kind, structures::FailureKind::image_access);
  const MdCategories categories(doc["detection_categories"]);
  EXPECT_EQ(categories.id_of(0), "0");
  EXPECT_EQ(categories.id_of(2), "3");  // none for vehicles here: the usual id
}

TEST(MdRead, RefusesWhatIsNoBatchFileNamingIt) {
  // Each text lacks one required part, and the reason must name that part.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "not a JSON object"},
      {R"({"detection_categories": {}, "images": []})", "no info object"},
      {R"({"info": {}, "images": []})", "no detection_categories object"},
      {R"({"info": {}, "detection_categories": {}})", "no images list"},
      {R"({"info": {}, "detection_categories": {}, "images": [{"detections": []}]})",
       "an image without a file name"},
  };
  for (const auto& [text, reason] : cases) {
    const auto read = md_records({"x.json", ordered_json::parse(text)}, "/");
    // Stops before error() is called on a result that holds a value.
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message,
              std::string("x.json is not a MegaDetector batch file: ") + reason);
  }
  // A file that cannot be read fails in the first step, with a message of its own that carries the
  // path.
  EXPECT_NE(
      read_md_file("/nonexistent/x.json").error().message.find("Cannot read /nonexistent/x.json"),
      std::string::npos);
}

}  // namespace
}  // namespace veldari::exports
