/*
 * Follows a person's checks of photos from their JSON form to the exported files. The check helper
 * turns JSON text into a PhotoCheck, which is then written back, matched against a record's number
 * of detections, or merged into a record by apply_check. The CheckedExport tests run apply_checks
 * over a whole set of records and hand the resulting records and marks to the CSV, JSON and batch
 * exporters, whose output is compared with stored files. Records, checks and marks belong together
 * by position, so the example lists must keep the same order and length.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "checks/apply.hpp"
#include "checks/check.hpp"
#include "exports/csv.hpp"
#include "exports/export_list.hpp"
#include "exports/json.hpp"
#include "exports/md_json.hpp"
#include "exports/support.hpp"

namespace veldari::checks {
namespace {

using exports::testing::detection;
using exports::testing::failed;
using exports::testing::image;
using nlohmann::json;

// For texts that should be accepted. A refused one is recorded as a failure with its reason, and a
// default PhotoCheck is returned so that the calling test can go on; an ASSERT cannot be used in a
// function that returns a value.
PhotoCheck check(const char* text) {
  auto read = check_from_json(json::parse(text));
  EXPECT_TRUE(read.has_value()) << text << ": " << (read ? "" : read.error().message);
  return read.value_or(PhotoCheck{});
}

TEST(CheckWireForm, ReadsWhatThePageSendsAndWritesItBack) {
  for (const char* text : {
           R"({"empty":true})",
           R"({"boxes":[]})",
           R"({"boxes":[{"source":1,"rejected":true}]})",
           R"({"boxes":[{"source":0,"category":2,"bbox":[0.1,0.2,0.3,0.4]}]})",
           R"({"boxes":[{"category":3,"bbox":[0.5,0.625,0.25,0.25]}]})",
       }) {
    // Parsed values are compared, so spacing and the order of keys do not matter, but numbers must
    // match as doubles. A bbox value of 0.1 held as a float and widened again would come back as
    // about 0.1000000015 and fail.
    EXPECT_EQ(to_json(check(text)), json::parse(text)) << text;
  }
}

TEST(CheckWireForm, RefusesWhatIsNoCheckWithTheReason) {
  // The two rows that share a reason break it differently: x 0.5 plus width 0.75 reaches 1.25,
  // past the right edge, while width 0 leaves no area. The row with width 1.5 would also leave the
  // picture, yet expects the range message, so the range is tested first.
  const std::pair<const char*, const char*> cases[] = {
      {R"([])", "a check is an object"},
      {R"({})", "a check is either empty or has boxes"},
      {R"({"empty":true,"boxes":[]})", "a check is either empty or has boxes"},
      {R"({"empty":1})", "empty is true or false"},
      {R"({"boxes":{}})", "boxes is a list"},
      {R"({"boxes":[],"note":"x"})", "a check has no key \"note\""},
      {R"({"boxes":[{"source":-1}]})", "a source is a detection's position"},
      {R"({"boxes":[{"source":0,"category":4}]})", "a category is 1, 2 or 3"},
      {R"({"boxes":[{"source":0,"bbox":[0,0,1]}]})", "a bbox is four numbers"},
      {R"({"boxes":[{"source":0,"bbox":[0,0,1.5,1]}]})", "a bbox lies within 0 and 1"},
      {R"({"boxes":[{"source":0,"bbox":[0.5,0,0.75,1]}]})",
       "a bbox lies inside the picture and has an area"},
      {R"({"boxes":[{"source":0,"bbox":[0.5,0,0,1]}]})",
       "a bbox lies inside the picture and has an area"},
      {R"({"boxes":[{"category":1}]})",
       "a box drawn by hand has a category and a bbox and is not rejected"},
      {R"({"boxes":[{"source":0,"colour":"red"}]})", "a box has no key \"colour\""},
  };
  for (const auto& [text, reason] : cases) {
    const auto read = check_from_json(json::parse(text));
    // Stops at the first text that is wrongly accepted, as there is then no error to compare.
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, reason) << text;
  }
}

TEST(CheckWireForm, FitsARecordOnlyWithItsOwnDetectionsEachOnce) {
  // The second argument is the number of detections: with 2, the sources 0 and 1 exist and 2 does
  // not. Naming source 0 twice is refused because the two entries could contradict each other, as
  // here. An empty check names no source and so fits even a record with no detections.
  EXPECT_TRUE(fits(check(R"({"boxes":[{"source":1,"rejected":true}]})"), 2));
  EXPECT_FALSE(fits(check(R"({"boxes":[{"source":2,"rejected":true}]})"), 2));
  EXPECT_FALSE(fits(check(R"({"boxes":[{"source":0},{"source":0,"rejected":true}]})"), 2));
  EXPECT_TRUE(fits(check(R"({"empty":true})"), 0));
}

// A short form of a record's detections: category id, confidence, frame, and "m" when drawn.
std::string summary(const structures::VeldariImageDetections& r, const std::vector<bool>& manual) {
  std::string out;
  for (std::size_t i = 0; i < r.detections.size(); ++i) {
    const auto& d = r.detections[i];
    // Class indexes count from 0 and category ids from 1, so index 0 prints as "1". Numbers go
    // through JSON to get their short form, such as "0.25" or "1.0". The at() call throws if there
    // are fewer marks than detections, so a missing mark cannot pass unnoticed.
    out += std::to_string(d.class_index + 1) + "@" + json(d.confidence).dump() + "[" +
           json(d.x).dump() + "," + json(d.y).dump() + "," + json(d.width).dump() + "," +
           json(d.height).dump() + "]" + (manual.at(i) ? "m" : "") + " ";
  }
  return out;
}

TEST(ApplyCheck, LeavesOutRejectionsUsesCorrectionsAndAddsDrawnBoxes) {
  // The numbers are sums of powers of two, which a float holds exactly, so the expected texts need
  // no rounding.
  const auto record = image(
      "a.jpg", 100, 100,
      {detection(0.5f, 0.5f, 0.25f, 0.25f, 0, 0.5f), detection(0.0f, 0.0f, 0.5f, 0.5f, 1, 0.25f)});
  const std::pair<const char*, const char*> cases[] = {
      {R"({"boxes":[]})", "1@0.5[0.5,0.5,0.25,0.25] 2@0.25[0.0,0.0,0.5,0.5] "},
      {R"({"empty":true})", ""},
      {R"({"boxes":[{"source":0,"rejected":true},{"source":1,"rejected":true}]})", ""},
      {R"({"boxes":[{"source":0,"rejected":true}]})", "2@0.25[0.0,0.0,0.5,0.5] "},
      {R"({"boxes":[{"source":1,"category":3,"bbox":[0.125,0.25,0.5,0.5]}]})",
       "1@0.5[0.5,0.5,0.25,0.25] 3@0.25[0.125,0.25,0.5,0.5] "},
      // Drawn boxes come after the detector's, whatever their place in the check.
      {R"({"boxes":[{"category":2,"bbox":[0.75,0.75,0.25,0.25]},{"source":0,"rejected":true}]})",
       "2@0.25[0.0,0.0,0.5,0.5] 2@1.0[0.75,0.75,0.25,0.25]m "},
  };
  for (const auto& [text, expected] : cases) {
    std::vector<bool> manual;
    const auto out = apply_check(record, check(text), manual);
    EXPECT_EQ(summary(out, manual), expected) << text;
    EXPECT_EQ(out.file, "a.jpg");
    EXPECT_EQ(out.image_width, 100u);
  }
  // A failed record stays failed, with nothing drawn into it.
  std::vector<bool> manual;
  // The check draws a box over the whole picture, so a box that slipped into the failed record
  // would show in its detections.
  const auto broken = apply_check(failed("b.jpg", "bad"),
                                  check(R"({"boxes":[{"category":1,"bbox":[0,0,1,1]}]})"), manual);
  EXPECT_EQ(broken.error, "bad");
  EXPECT_TRUE(broken.detections.empty());
}

// The documented example with three more photos, and what a person made of them.
std::vector<structures::VeldariImageDetections> checked_example() {
  // The worked results supply the first three records, and the three added below take positions 3
  // to 5. example_checks and the checked flags in results() rely on these positions.
  auto records = exports::testing::worked_results();
  records.push_back(image("/data/survey/cam2/IMG_0004.JPG", 1920, 1080,
                          {detection(0.1f, 0.1f, 0.2f, 0.2f, 0, 0.35f)}));
  records.push_back(image("/data/survey/cam2/IMG_0005.JPG", 1920, 1080,
                          {detection(0.4f, 0.4f, 0.2f, 0.2f, 0, 0.3f)}));
  records.push_back(image(
      "/data/survey/cam3/IMG_0006.JPG", 1920, 1080,
      {detection(0.0f, 0.0f, 0.5f, 0.5f, 2, 0.2f), detection(0.25f, 0.25f, 0.5f, 0.5f, 0, 0.8f)}));
  return records;
}

// One entry for each record of checked_example, in the same order. The {} entries only hold a
// place, since results() passes no check at all for those positions.
std::vector<PhotoCheck> example_checks() {
  return {
      // The human was nothing; the vehicle behind was missed.
      check(
          R"({"boxes":[{"source":1,"rejected":true},{"category":3,"bbox":[0.5,0.625,0.25,0.25]}]})"),
      {},  // unchecked
      {},  // could not be read
      check(R"({"empty":true})"),
      check(R"({"boxes":[{"source":0,"category":2,"bbox":[0.375,0.5,0.25,0.125]}]})"),
      {},  // unchecked: its vehicle at 0.2 is below the exports' 0.25
  };
}

class CheckedExport : public exports::testing::ScratchDir {
 protected:
  CheckedResults results() {
    // The lambda below returns pointers into this list, so it must be a named variable that
    // outlives the apply_checks call.
    const auto checks = example_checks();
    // False makes the lambda return a null pointer, which is how apply_checks learns that a photo
    // was not checked.
    const std::vector<bool> checked = {true, false, false, true, true, false};
    return apply_checks(
        checked_example(), [&](std::size_t i) { return checked.at(i) ? &checks.at(i) : nullptr; },
        0.25f);
  }
};

TEST_F(CheckedExport, CsvMatchesTheExpectedFile) {
  auto checked = results();
  const auto out = dir_ / "checked.csv";
  // Records and marks come from the same apply_checks call, so each mark belongs to the record at
  // its position. Changing one list without the other would mark the wrong photos.
  ASSERT_TRUE(exports::export_csv(exports::make_export_list(checked.records, "/data/survey"), out,
                                  &checked.marks));
  EXPECT_EQ(exports::testing::read_file(out), exports::testing::golden("checked_example.csv"));
}

TEST_F(CheckedExport, JsonMatchesTheExpectedFile) {
  auto checked = results();
  const auto out = dir_ / "checked.json";
  // The whole file is compared as text, so a change in layout alone also needs a new stored file.
  ASSERT_TRUE(exports::export_json(exports::make_export_list(checked.records, "/data/survey"), out,
                                   &checked.marks));
  EXPECT_EQ(exports::testing::read_file(out), exports::testing::golden("checked_example.json"));
}

TEST_F(CheckedExport, BatchFileMatchesTheExpectedFile) {
  auto checked = results();
  const auto out = dir_ / "checked.md.json";
  exports::MdOptions options;
  options.image_size = true;
  // This exporter takes the marks through its options, as a pointer, so the checked results must
  // live until the export is done.
  options.marks = &checked.marks;
  const exports::MdRunInfo info{"md_v5a.0.0-1280x1280.onnx", "2026-12-21 08:30:00", 1280,
                                "objectness"};
  ASSERT_TRUE(exports::export_md_json(checked.records, "/data/survey", info, options, out));
  EXPECT_EQ(exports::testing::read_file(out), exports::testing::golden("checked_example.md.json"));
}

TEST_F(CheckedExport, WithoutChecksIsTheDetectorsResultsAtTheConfidence) {
  const auto records = checked_example();
  // At 0.1 nothing is filtered out, so each record must keep its number of detections.
  const auto none = apply_checks(
      records, [](std::size_t) { return nullptr; }, 0.1f);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(none.records[i].detections.size(), records[i].detections.size());
  }
  EXPECT_EQ(none.marks.checked, std::vector<bool>(records.size(), false));
  // At 0.36 the unsure animals go; so does the vehicle at 0.2.
  const auto stricter = apply_checks(
      records, [](std::size_t) { return nullptr; }, 0.36f);
  std::vector<std::size_t> counts;
  for (const auto& r : stricter.records) counts.push_back(r.detections.size());
  // The added photos with a single animal at 0.35 and 0.3 end with none, and the last photo keeps
  // only its animal at 0.8.
  EXPECT_EQ(counts, (std::vector<std::size_t>{2, 0, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace veldari::checks
