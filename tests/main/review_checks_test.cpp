// The review's checks through the commands the page calls: saved as they are made and taken up
// again by the next start, refused when they do not fit, the photos' details, results opened
// from a batch file, and the exports of checked results.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include <opencv2/imgcodecs.hpp>

#include "fake_host.hpp"
#include "main/dispatcher.hpp"
#include "test_support.hpp"
#include "util/diagnostics.hpp"

namespace veldari::main {
namespace {

using nlohmann::json;
using testing::FakeHost;
using testing::TempDir;
namespace fs = std::filesystem;

const fs::path published =
    fs::path(VELDARI_SOURCE_DIR) / "tests/fixtures/batch/published_form.json";

structures::VeldariImageDetections photo(const fs::path& file,
                                         std::vector<structures::VeldariDetection> found) {
  structures::VeldariImageDetections r;
  r.file = file.native();
  r.image_width = 400;
  r.image_height = 300;
  r.detections = std::move(found);
  return r;
}

structures::VeldariDetection box(std::uint32_t class_index, float confidence) {
  return {0.25f, 0.25f, 0.5f, 0.5f, class_index, confidence};
}

// A run's results as the processing run stores them: three photos and one that failed.
void store_run(AppState& state, const fs::path& folder, const std::string& identity) {
  std::vector<structures::VeldariImageDetections> records = {
      photo(folder / "cam1/a.jpg", {box(0, 0.9f), box(1, 0.3f)}),
      photo(folder / "cam1/b.jpg", {}),
      photo(folder / "cam2/c.jpg", {box(2, 0.15f)}),
      structures::VeldariImageDetections::new_failed((folder / "cam2/d.jpg").native(), "bad"),
  };
  RunFacts facts;
  facts.confidence_threshold = 0.1f;
  facts.identity = identity;
  state.store(folder.native(), std::move(records), std::move(facts));
}

class Desktop {
 public:
  explicit Desktop(const fs::path& state_folder) {
    Services services;
    services.checks_folder = state_folder / "checks";
    dispatcher_ = std::make_unique<Dispatcher>(host, state, services);
  }
  ~Desktop() { dispatcher_->wait_idle(); }

  struct Answer {
    bool ok = false;
    json value;
  };
  Answer call(std::string_view command, json args = json::object()) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    dispatcher_->dispatch(command, args, [&promise](bool ok, json value) {
      promise.set_value({ok, std::move(value)});
    });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    return future.get();
  }

  FakeHost host;
  AppState state;

 private:
  std::unique_ptr<Dispatcher> dispatcher_;
};

json checks_of(Desktop& d) { return d.call("review_records").value["checks"]; }

TEST(ReviewChecks, AreSavedAsTheyAreMadeAndComeBackWithTheSameResults) {
  TempDir dir;
  const std::string identity = R"({"run":{"folder":"/photos","threshold":1036831949}})";
  {
    Desktop d(dir.path() / "state");
    store_run(d.state, dir.path(), identity);
    EXPECT_EQ(checks_of(d), json::array());
    ASSERT_TRUE(
        d.call("save_checks",
               {{"checks",
                 {{{"index", 0}, {"check", {{"boxes", {{{"source", 1}, {"rejected", true}}}}}}},
                  {{"index", 1}, {"check", {{"empty", true}}}}}}})
            .ok);
    ASSERT_TRUE(d.call("save_checks", {{"checks",
                                        {{{"index", 1}, {"check", nullptr}},
                                         {{"index", 2}, {"check", {{"boxes", json::array()}}}}}}})
                    .ok);
    EXPECT_EQ(d.call("run_summary").value["checked"], 2);
  }
  // The next start, with the same results (a run of the same folder and settings).
  Desktop again(dir.path() / "state");
  store_run(again.state, dir.path(), identity);
  EXPECT_EQ(checks_of(again), json::parse(R"([
      {"index": 0, "check": {"boxes": [{"source": 1, "rejected": true}]}},
      {"index": 2, "check": {"boxes": []}}])"));
  // Other results have checks of their own.
  store_run(again.state, dir.path(), R"({"run":{"folder":"/photos","threshold":1045220557}})");
  EXPECT_EQ(checks_of(again), json::array());
}

TEST(ReviewChecks, AreRefusedWhenTheyDoNotFitAndKeptNoneOfACall) {
  TempDir dir;
  Desktop d(dir.path() / "state");
  store_run(d.state, dir.path(), R"({"run":1})");
  const json good = {{"index", 1}, {"check", {{"empty", true}}}};
  const std::pair<json, std::string> refused[] = {
      {{{"index", 9}, {"check", {{"empty", true}}}}, "photo 9 is not among the results"},
      {{{"index", 3}, {"check", {{"empty", true}}}}, "photo 3 could not be read"},
      {{{"index", 2}, {"check", {{"boxes", {{{"source", 1}, {"rejected", true}}}}}}},
       "the check of photo 2 names a detection the photo does not have"},
      {{{"index", 0}, {"check", {{"boxes", {{{"category", 5}, {"bbox", {0, 0, 1, 1}}}}}}}},
       "entry 1: a category is 1, 2 or 3"},
      {{{"index", -1}}, "entry 1: expected an object with an index"},
  };
  for (const auto& [entry, reason] : refused) {
    const auto a = d.call("save_checks", {{"checks", {good, entry}}});
    EXPECT_FALSE(a.ok) << entry;
    EXPECT_EQ(a.value, "invalid args `checks` for command `save_checks`: " + reason);
  }
  EXPECT_EQ(checks_of(d), json::array());
  // A journal that cannot be written refuses the check rather than lose it at the next start.
  const fs::path blocked = dir.path() / "blocked";
  testing::write_bytes(blocked, "a file where the folder should be");
  Desktop nowhere(blocked);
  store_run(nowhere.state, dir.path(), R"({"run":1})");
  const auto a = nowhere.call("save_checks", {{"checks", {good}}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("Cannot save the checks in"), std::string::npos)
      << a.value;
  EXPECT_EQ(checks_of(nowhere), json::array());
}

TEST(ReviewChecks, ExportsWriteTheCheckedResultsOnlyWhenAskedAndTheDetectorsAsBefore) {
  TempDir dir;
  Desktop d(dir.path() / "state");
  store_run(d.state, dir.path(), R"({"run":1})");
  ASSERT_TRUE(d.call("save_checks", json::parse(R"({"checks": [
      {"index": 0, "check": {"boxes": [{"source": 1, "rejected": true},
                                       {"category": 3, "bbox": [0.5, 0.5, 0.25, 0.25]}]}},
      {"index": 2, "check": {"empty": true}}]})"))
                  .ok);
  const auto write = [&](const char* name, json extra) {
    json args = {{"format", "csv"}, {"outputPath", (dir.path() / name).native()}};
    args.update(extra);
    const auto a = d.call("export", args);
    EXPECT_TRUE(a.ok) << a.value;
    return testing::read_file(dir.path() / name);
  };
  const std::string before = write("before.csv", json::object());
  EXPECT_EQ(write("detector.csv", {{"results", "detector"}}), before);
  EXPECT_EQ(
      write("checked.csv", {{"results", "checked"}}),
      "file,error,image_width,image_height,x,y,width,height,category,confidence,checked,manual\n"
      "cam1/a.jpg,,400,300,100,75,200,150,Animal,0.9,true,false\n"
      "cam1/a.jpg,,400,300,200,150,100,75,Vehicle,1.0,true,true\n"
      "cam1/b.jpg,,,,,,,,Empty,,false,\n"
      "cam2/c.jpg,,,,,,,,Empty,,true,\n"
      "cam2/d.jpg,bad,,,,,,,,,false,\n");
  // The detector's results from 0.35 up: the unsure human (0.3) and the vehicle (0.15) go.
  EXPECT_EQ(write("strict.csv", {{"minConfidence", 0.35}}),
            "file,error,image_width,image_height,x,y,width,height,category,confidence\n"
            "cam1/a.jpg,,400,300,100,75,200,150,Animal,0.9\n"
            "cam1/b.jpg,,,,,,,,Empty,\n"
            "cam2/c.jpg,,,,,,,,Empty,\n"
            "cam2/d.jpg,bad,,,,,,,,\n");
  // The image-set card counts what the export would copy of the same results.
  const auto count = [&](json filter, json extra) {
    json args = {{"filterCriteria", filter}};
    args.update(extra);
    const auto a = d.call("image_set_count", args);
    EXPECT_TRUE(a.ok) << a.value;
    return a.value["selected"];
  };
  const json empty_only = {{"animals", "Intersect"},
                           {"humans", "Intersect"},
                           {"vehicles", "Intersect"},
                           {"empty", "Include"}};
  const json humans_only = {{"animals", "Intersect"},
                            {"humans", "Include"},
                            {"vehicles", "Intersect"},
                            {"empty", "Intersect"}};
  EXPECT_EQ(count(empty_only, json::object()), 2);            // b, and d that could not be read
  EXPECT_EQ(count(empty_only, {{"results", "checked"}}), 3);  // c was checked empty
  EXPECT_EQ(count(humans_only, json::object()), 1);
  EXPECT_EQ(count(humans_only, {{"results", "checked"}}), 0);  // the human was rejected
  EXPECT_EQ(count(humans_only, {{"minConfidence", 0.35}}), 0);
  // A confidence the results cannot give is refused, without the export's box: nothing failed.
  const std::size_t boxes = d.host.messages().size();
  const auto below =
      d.call("image_set_count", {{"filterCriteria", empty_only}, {"minConfidence", 0.05}});
  EXPECT_FALSE(below.ok);
  EXPECT_NE(below.value.get<std::string>().find("below its own threshold of 0.1"),
            std::string::npos)
      << below.value;
  EXPECT_EQ(d.host.messages().size(), boxes);
  const auto wrong = d.call(
      "export",
      {{"format", "csv"}, {"outputPath", (dir.path() / "x.csv").native()}, {"results", "mine"}});
  EXPECT_EQ(wrong.value,
            "invalid args `results` for command `export`: unknown variant `mine`, "
            "expected one of `checked`, `detector`");
  EXPECT_FALSE(fs::exists(dir.path() / "x.csv"));
}

// A picture of `width` by `height` (its format by the name's extension, or `format`), with a
// capture time and a turn when given, as a camera writes them.
void write_photo(const fs::path& file, int width, int height, const char* format = nullptr,
                 const char* taken = nullptr, int orientation = 1) {
  fs::create_directories(file.parent_path());
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(cv::imencode(format ? format : file.extension().string(),
                           cv::Mat(height, width, CV_8UC3, cv::Scalar(40, 80, 120)), bytes));
  testing::write_bytes(file, std::string(bytes.begin(), bytes.end()));
  if (!taken) return;
  const std::string command =
      "/usr/bin/exiftool -q -overwrite_original -DateTimeOriginal='" + std::string(taken) +
      "' -Orientation#=" + std::to_string(orientation) + " '" + file.native() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(ReviewChecks, OpenedBatchFilesAreReviewedWithTheirPhotosDetailsAndCheckedExports) {
  TempDir dir;
  Desktop d(dir.path() / "state");
  const fs::path cards = dir.path() / "cards";
  // A PNG under a JPEG's name (the format is read from the bytes), and a turned JPEG.
  write_photo(cards / "north/IMG_0101.JPG", 800, 600, ".png");
  write_photo(cards / "south/IMG_0201.JPG", 640, 480, nullptr, "2025:03:14 05:40:00", 6);

  auto refused =
      d.call("open_results", {{"path", published.native()}, {"folder", (cards / "none").native()}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.value.get<std::string>().find("is not a folder"), std::string::npos);
  refused = d.call("open_results",
                   {{"path", (dir.path() / "x.json").native()}, {"folder", cards.native()}});
  EXPECT_FALSE(refused.ok);

  const auto opened =
      d.call("open_results", {{"path", published.native()}, {"folder", cards.native()}});
  ASSERT_TRUE(opened.ok) << opened.value;
  EXPECT_EQ(opened.value,
            (json{{"folder", cards.native()}, {"images", 5}, {"failed", 1}, {"checked", 0}}));
  const json review = d.call("review_records").value;
  EXPECT_FLOAT_EQ(review["confidenceThreshold"].get<float>(), 0.043f);
  EXPECT_EQ(review["startConfidence"], 0.2);
  ASSERT_EQ(review["records"].size(), 5u);
  EXPECT_EQ(review["records"][4]["path"], "west/IMG_0301.JPG");
  EXPECT_EQ(review["records"][4]["failed"], true);

  // The time from the photo's EXIF block, its size turned as a viewer shows it; none for a file
  // that is not there.
  const json details = d.call("photo_details").value;
  EXPECT_EQ(details["times"], json::parse(R"([null, null, "2025:03:14 05:40:00", null, null])"));
  EXPECT_EQ(details["sizes"], json::parse(R"([[800, 600], null, [480, 640], null, null])"));

  ASSERT_TRUE(
      d.call("save_checks",
             {{"checks",
               {{{"index", 0}, {"check", {{"boxes", {{{"source", 1}, {"rejected", true}}}}}}},
                {{"index", 3}, {"check", {{"empty", true}}}}}}})
          .ok);
  // Its own batch file again, every field of its writer kept, with the checks in it.
  const fs::path out = dir.path() / "checked.json";
  ASSERT_TRUE(d.call("export",
                     {{"format", "md-json"}, {"outputPath", out.native()}, {"results", "checked"}})
                  .ok);
  const json written = json::parse(testing::read_file(out));
  EXPECT_EQ(written["classification_categories"]["0"], "roe deer");
  EXPECT_EQ(written["images"][0]["detections"].size(), 1u);
  EXPECT_EQ(written["images"][0]["detections"][0]["classifications"][0][0], "0");
  EXPECT_EQ(written["images"][3]["detections"], json::array());
  EXPECT_EQ(written["images"][1]["frames_processed"], json::array({0, 30, 60}));
  // At a stricter confidence the unchecked photos lose what lies below it.
  ASSERT_TRUE(d.call("export",
                     {{"format", "md-json"}, {"outputPath", out.native()}, {"minConfidence", 0.6}})
                  .ok);
  const json strict = json::parse(testing::read_file(out));
  EXPECT_EQ(strict["images"][0]["detections"].size(), 1u);      // 0.874 stays, 0.043 goes
  EXPECT_EQ(strict["images"][1]["detections"].size(), 1u);      // 0.655
  EXPECT_EQ(strict["images"][3]["detections"], json::array());  // 0.517
  // Below the file's lowest confidence nothing was kept: refused with the page's sentence.
  const auto low =
      d.call("export", {{"format", "csv"}, {"outputPath", out.native()}, {"minConfidence", 0.01}});
  EXPECT_FALSE(low.ok);
  EXPECT_EQ(low.value,
            "The run kept no detections below its own threshold of 0.043: choose 0.043 or more, or "
            "run the folder again with a lower threshold.");
  EXPECT_EQ(d.host.messages().back().title, "Export Failed");
}

}  // namespace
}  // namespace veldari::main
