/*
 * Processes small temporary folders from start to end and checks what comes out: the events and
 * notifications a fake host records, the path and records left in the application state, and the
 * first diagnostic line. The fixture supplies the host, the state and a request that uses the grid
 * model, and it redirects the diagnostic stream for the length of a test. Expected values follow
 * the listing order of the file system, so tests with several images look records up by listing
 * index or by file name. Tests that need a second run make their own host and state, so that
 * nothing carries over.
 */
#include "main/process_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "fake_host.hpp"
#include "opencv_yolov5/helpers.hpp"
#include "opencv_yolov5/input.hpp"
#include "support/deep_folder.hpp"
#include "test_support.hpp"
#include "util/diagnostics.hpp"

namespace veldari::main {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Cell;
using testing::FakeHost;
using testing::TempDir;
namespace fs = std::filesystem;

// The order in which the run meets the images (the file system's listing order).
std::vector<std::string> listing(const fs::path& folder, bool recursive = true) {
  std::vector<std::string> out;
  // The result needs a name because the loop below walks a reference into it; with a temporary
  // here, that reference could dangle before C++23.
  const auto images = opencv_yolov5::enumerate_images(folder, recursive);
  for (const auto& p : images.value()) out.push_back(p.native());
  return out;
}

// A clock that moves on by `step` every time it is read.
EtaEstimator::Now stepping_clock(EtaEstimator::Clock::duration step) {
  // The time sits behind a shared pointer so that copies of the callable advance one common clock.
  // It starts at the clock's epoch, and the first read already returns one step; only differences
  // between reads matter to the estimate.
  auto t = std::make_shared<EtaEstimator::Clock::time_point>();
  return [t, step] { return *t += step; };
}

// GoogleTest builds a new fixture object for each test, so the host and state start empty and a
// test that needs earlier results has to store them itself.
class ProcessRun : public ::testing::Test {
 protected:
  void SetUp() override {
    host.resources[MODEL_RESOURCE] = testing::grid_model();
    // The current stream is saved before the redirect, since afterwards there would be nothing
    // left to restore.
    previous_diagnostics = util::diagnostics();
    util::set_diagnostics(&diagnostics);
  }
  // The buffer is a member and dies with the fixture, so the old stream must be back in place
  // before that; otherwise later diagnostics would go to a destroyed object.
  void TearDown() override { util::set_diagnostics(previous_diagnostics); }

  // Only the folder, threshold and engine are set; the other fields keep their defaults. The
  // default threshold of 0.1 is the one that shows in the diagnostic line checked below.
  RunRequest request(const fs::path& folder, float threshold = 0.1f) {
    RunRequest r;
    r.path = folder.native();
    r.confidence_threshold = threshold;
    // Each engine with the grid model it runs (no fallback; tests/onednn_yolov5 has that).
    r.engine =
        testing::test_on_onednn() ? opencv_yolov5::Engine::onednn : opencv_yolov5::Engine::opencv;
    return r;
  }

  FakeHost host;
  AppState state;
  std::ostringstream diagnostics;
  std::ostream* previous_diagnostics = nullptr;
};

// The five events are one for loading, one for each of the three images and one for completion.
// The images are compared by listing index, as a, b, c need not be the order in which the
// directory returns them.
TEST_F(ProcessRun, ThreeImagesGiveFiveEventsThenTheNotification) {
  TempDir dir;
  testing::write_image(dir.path() / "a.jpg", Cell::animal);
  testing::write_image(dir.path() / "b.jpg");
  testing::write_image(dir.path() / "c.jpg", Cell::human);
  const auto images = listing(dir.path());
  ASSERT_EQ(images.size(), 3u);

  // The results must be in place when the final event goes out.
  std::size_t stored_at_final = 0;
  // The hook runs after the event is recorded and inside the send, so the snapshot shows the state
  // at that very moment. Were the results stored after the final event, the count would stay 0.
  host.on_event = [&](const json& p) {
    if (p["percent"] == 100.0) stored_at_final = state.snapshot().results.size();
  };
  ASSERT_TRUE(run_processing(request(dir.path()), host, state, {}, stepping_clock(2500ms)));

  // The plain return type copies the string; a returned reference would point into the temporary
  // path.
  auto name = [&](std::size_t i) { return fs::path(images[i]).filename().native(); };
  // The first two image events carry no estimate because a gap takes two recorded starts. By the
  // third there is one gap of 2500 ms and 3 - 2 = 1 image left, so 2500 ms is cut to 2 s.
  const std::vector<json> expected = {
      {{"current", 0},
       {"total", 3},
       {"percent", 0.0},
       {"path", ""},
       {"message", "Loading MegaDetector model..."},
       {"eta", nullptr}},
      {{"current", 0},
       {"total", 3},
       {"percent", 0.0},
       {"path", name(0)},
       {"message", "Processing "},
       {"eta", nullptr}},
      {{"current", 1},
       {"total", 3},
       {"percent", 1.0 / 3.0 * 100.0},
       {"path", name(1)},
       {"message", "Processing "},
       {"eta", nullptr}},
      // One image left to start, one 2.5 s gap between the first two starts: 2 whole seconds.
      {{"current", 2},
       {"total", 3},
       {"percent", 2.0 / 3.0 * 100.0},
       {"path", name(2)},
       {"message", "Processing "},
       {"eta", 2}},
      {{"current", 3},
       {"total", 3},
       {"percent", 100.0},
       {"path", ""},
       {"message", "Processing Complete"},
       {"eta", nullptr}},
  };
  const auto events = host.events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].first, "progress");
    EXPECT_EQ(events[i].second, expected[i]) << "event " << i;
  }
  // Equal doubles would not show how the number is written, so the text is searched too. The
  // closing comma marks the end of the number and makes any further digit fail.
  EXPECT_NE(events[2].second.dump().find("\"percent\":33.33333333333333,"), std::string::npos);
  EXPECT_NE(events[3].second.dump().find("\"percent\":66.66666666666666,"), std::string::npos);

  EXPECT_EQ(stored_at_final, 3u);
  EXPECT_EQ(host.notifications(),
            (std::vector<testing::Message>{{"Processing Complete", "Processed 3 images."}}));
  // An exact match of the whole list also shows that the model was looked up once, not once per
  // image.
  EXPECT_EQ(host.resolved(), std::vector<std::string>{MODEL_RESOURCE});
  EXPECT_EQ(diagnostics.str().substr(0, diagnostics.str().find('\n')),
            "Running with Confidence Threshold 0.1");

  const App app = state.snapshot();
  EXPECT_EQ(app.path, dir.str());
  ASSERT_EQ(app.results.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = app.results[i];
    EXPECT_EQ(r.file, images[i]);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.image_width, 1280u);
    // b.jpg was written without a cell, so it is the one image expected to have no detection. It
    // is found by name because its index depends on the listing.
    const bool empty = name(i) == "b.jpg";
    EXPECT_EQ(r.detections.size(), empty ? 0u : 1u) << name(i);
  }
}

// With a total of 0 the share done cannot be worked out by division, yet the final event must
// still say 100.0. The model is looked up even though no image will use it.
TEST_F(ProcessRun, FolderWithoutImagesStillLoadsTheModelAndStoresAnEmptyList) {
  TempDir dir;
  testing::write_bytes(dir.path() / "notes.txt", "no images here");
  // Results from an earlier run are put in first, so that the empty list at the end proves a
  // replacement and not merely an untouched state.
  state.store("/earlier", {structures::VeldariImageDetections::new_failed("/earlier/x.jpg", "e")});
  ASSERT_TRUE(run_processing(request(dir.path()), host, state));

  const auto events = host.progress();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (json{{"current", 0},
                             {"total", 0},
                             {"percent", 0.0},
                             {"path", ""},
                             {"message", "Loading MegaDetector model..."},
                             {"eta", nullptr}}));
  EXPECT_EQ(events[1], (json{{"current", 0},
                             {"total", 0},
                             {"percent", 100.0},
                             {"path", ""},
                             {"message", "Processing Complete"},
                             {"eta", nullptr}}));
  EXPECT_EQ(host.resolved().size(), 1u);
  EXPECT_EQ(host.notifications(),
            (std::vector<testing::Message>{{"Processing Complete", "Processed 0 images."}}));
  EXPECT_EQ(state.snapshot().path, dir.str());
  EXPECT_TRUE(state.snapshot().results.empty());
}

TEST_F(ProcessRun, SubfolderImageShowsItsRelativePath) {
  TempDir dir;
  testing::write_image(dir.path() / "s" / "x.jpg");
  // The folder as the page may send it, with a trailing separator.
  ASSERT_TRUE(run_processing(request(dir.str() + "/"), host, state));
  const auto events = host.progress();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["path"], "s/x.jpg");
  // Simply joining the folder as sent with the name would give a double separator; the record must
  // hold a single one.
  EXPECT_EQ(state.snapshot().results.at(0).file, dir.str() + "/s/x.jpg");
}

// The failed record says why in plain words, with the decoder's part as its detail; a JPEG cut
// short in its scan is decoded (the rest left blank) and counted as read, its detail saying so.
TEST_F(ProcessRun, CorruptImageBecomesAFailedRecordAndTheRunGoesOn) {
  TempDir dir;
  testing::write_image(dir.path() / "a.png", Cell::animal);
  testing::write_bytes(dir.path() / "b.jpg", "this is not a JPEG");
  testing::write_image(dir.path() / "c.png", Cell::vehicle);
  testing::write_image(dir.path() / "d.jpg", Cell::animal);
  const std::string whole = testing::read_file(dir.path() / "d.jpg");
  // Three quarters of the file keeps the header and the start of the scan, so the decoder still
  // has a picture to build. Cutting much more could turn this into a second unreadable file and
  // change the counts below.
  testing::write_bytes(dir.path() / "d.jpg", whole.substr(0, whole.size() * 3 / 4));
  ASSERT_TRUE(run_processing(request(dir.path()), host, state));

  const auto results = state.snapshot().results;
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.file);
    const auto name = fs::path(r.file).filename();
    if (name == "b.jpg") {
      EXPECT_EQ(r.error, "not a JPEG or PNG image");
      // The count is the length of the text written to b.jpg above, so changing that text means
      // changing the 18 here.
      EXPECT_EQ(r.detail, "OpenCV's imdecode made no picture of the file's 18 bytes");
      EXPECT_EQ(r.failure_kind, structures::FailureKind::image_access);
      EXPECT_FALSE(r.image_width);
      EXPECT_FALSE(r.image_height);
      EXPECT_TRUE(r.detections.empty());
    } else {
      EXPECT_FALSE(r.error);
      EXPECT_TRUE(r.image_width);
      // The first arm names the optional type because the note and std::nullopt have no common
      // type for the conditional to take.
      EXPECT_EQ(r.detail, name == "d.jpg"
                              ? std::optional<std::string>(opencv_yolov5::ENDS_EARLY_NOTE)
                              : std::nullopt);
    }
  }
  // Loading, four images and completion make six events; the unreadable image has its own like the
  // others.
  EXPECT_EQ(host.progress().size(), 6u);
  // The image that could not be read is counted in the notification.
  EXPECT_EQ(host.notifications().at(0).text, "Processed 4 images; 1 could not be read.");
}

TEST_F(ProcessRun, RunThatCannotGoOnEndsWithItsErrorAndNoFurtherEvents) {
  TempDir dir;
  testing::write_image(dir.path() / "a.jpg");
  struct Case {
    const char* name;
    std::optional<fs::path> resource;  // what the host resolves the model to
    std::optional<fs::path> model;     // an explicit model file
    std::string error_start;
  };
  // The first row gives no model at all, so the error names the relative fallback path. It counts
  // on no such file lying in the directory above the one the tests run in.
  const std::vector<Case> cases = {
      {"no model resource", std::nullopt, std::nullopt,
       "Model file not found: ../md_v5a.0.0-1280x1280.onnx"},
      {"resource file missing", dir.path() / "missing.onnx", std::nullopt,
       "Model file not found: " + dir.str() + "/missing.onnx"},
      {"explicit file missing", std::nullopt, fs::path("/nonexistent/model.onnx"),
       "Model file not found: /nonexistent/model.onnx"},
      {"not a model", testing::fixture("not_onnx.onnx"), std::nullopt,
       "Cannot load the model " + testing::fixture("not_onnx.onnx").native() + ": "},
      {"truncated model", std::nullopt, testing::fixture("truncated.onnx"),
       "Cannot load the model " + testing::fixture("truncated.onnx").native() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host per row keeps the event count at one and leaves out the grid model that the
    // fixture registers, which would otherwise satisfy the rows without a resource.
    FakeHost h;
    if (c.resource) h.resources[MODEL_RESOURCE] = *c.resource;
    AppState s;
    // The stored path is a marker: finding it unchanged at the end shows that a failed run leaves
    // earlier results alone.
    s.store("/earlier", {});
    RunRequest r = request(dir.path());
    r.model_path = c.model;
    auto done = run_processing(r, h, s);
    ASSERT_FALSE(done);
    // Only the start is compared, since for the unloadable models the rest is the reason, which
    // the table leaves open.
    EXPECT_TRUE(done.error().message.starts_with(c.error_start)) << done.error().message;
    EXPECT_EQ(done.error().message.find('\n'), std::string::npos) << "one line";
    const auto events = h.progress();
    ASSERT_EQ(events.size(), 1u);  // only "Loading MegaDetector model..."
    EXPECT_EQ(events[0]["message"], "Loading MegaDetector model...");
    EXPECT_TRUE(h.notifications().empty());
    EXPECT_EQ(s.snapshot().path, "/earlier");
  }
}

TEST_F(ProcessRun, WhatCannotBeListedIsSkippedAndNamedInTheFinalEvent) {
  TempDir dir;
  testing::write_image(dir.path() / "a.png");
  fs::create_directory(dir.path() / "deep");
  test::make_too_deep(dir.path() / "deep");
  std::vector<std::string> told;
  run_hooks::RunHooks hooks;
  hooks.on_skipped = [&told](const std::vector<std::string>& s) { told = s; };
  ASSERT_TRUE(run_processing(request(dir.path()), host, state, hooks));
  ASSERT_EQ(told.size(), 1u);
  // The ending is the system's text for the error; the part before it depends on the temporary
  // folder.
  EXPECT_TRUE(told[0].ends_with("\": File name too long")) << told[0];
  const auto events = host.progress();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back()["message"], "Processing Complete");
  // The final event must carry the same text that the hook was given, as an array even for a
  // single entry.
  EXPECT_EQ(events.back()["skipped"], nlohmann::json::array({told[0]}));
  EXPECT_FALSE(events[1].contains("skipped"));  // only the final event carries it
  EXPECT_EQ(state.snapshot().results.size(), 1u);
}

// The folder is listed before anything is announced or looked up, so a failure there leaves both
// the events and the resource requests empty. Moving the loading event ahead of the listing would
// break this.
TEST_F(ProcessRun, UnreadableFolderEndsBeforeAnyEvent) {
  auto done = run_processing(request("/nonexistent/folder"), host, state);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("/nonexistent/folder"), std::string::npos)
      << done.error().message;
  EXPECT_TRUE(host.events().empty());
  EXPECT_TRUE(host.resolved().empty());
}

TEST_F(ProcessRun, FileNameThatIsNotUtf8) {
  TempDir dir;
  const fs::path odd = dir.path() / "caf\xE9.png";  // Latin-1 bytes
  testing::write_image(odd, Cell::animal);
  ASSERT_TRUE(run_processing(request(dir.path()), host, state));
  const auto events = host.progress();
  ASSERT_EQ(events.size(), 3u);
  // The lone byte E9 becomes the three bytes of U+FFFD in the event, because JSON text must be
  // UTF-8.
  EXPECT_EQ(events[1]["path"], "caf\xEF\xBF\xBD.png");
  // The record keeps the real bytes, and the image was read through them.
  const App app = state.snapshot();
  const auto& r = app.results.at(0);
  EXPECT_EQ(r.file, odd.native());
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.detections.size(), 1u);
}

// E9 and E8 both turn into U+FFFD, so the first two names become the same text. The third is
// repaired as well but stays unique, and must not appear in the warning.
TEST_F(ProcessRun, NamesThatReadAlikeOnceRepairedAreSaidOnce) {
  TempDir dir;
  testing::write_image(dir.path() / "cam" / "caf\xE9.png");
  testing::write_image(dir.path() / "cam" / "caf\xE8.png");
  testing::write_image(dir.path() / "cam" / "na\xEFve.png");  // repaired, but like no other
  ASSERT_TRUE(run_processing(request(dir.path()), host, state));
  std::vector<std::string> warnings;
  for (const auto& [name, payload] : host.events()) {
    // Reading with a default keeps events without a message from throwing, and the check on the
    // opening words leaves out warnings about other matters.
    const std::string message = payload.value("message", "");
    if (name == "run-warning" && message.starts_with("Some file names")) {
      warnings.push_back(message);
    }
  }
  // Listing order decides which comes first.
  ASSERT_EQ(warnings.size(), 1u);
  const bool e9_first = state.snapshot().results.at(0).file.ends_with("\xE9.png");
  // The doubled backslash puts the four characters \xE9 into the expected text: the warning spells
  // the byte out, as the raw byte would be replaced and the two names would look alike again.
  const std::string e9 = "\"cam/caf\\xE9.png\"", e8 = "\"cam/caf\\xE8.png\"";
  EXPECT_EQ(warnings[0],
            "Some file names read alike once the bytes in them that are not UTF-8 "
            "are replaced, and the CSV and JSON files cannot tell them apart: " +
                (e9_first ? e9 + " and " + e8 : e8 + " and " + e9) +
                " (the batch file names them with their bytes shown)");
}

TEST_F(ProcessRun, HooksReuseRecordsAndStopTheRun) {
  TempDir dir;
  for (const char* n : {"a.png", "b.png", "c.png"}) testing::write_image(dir.path() / n);
  const auto images = listing(dir.path());

  run_hooks::RunHooks hooks;
  std::size_t reported = 0;
  // The reused record is a failure for an image that is in fact readable, so finding its text in
  // the results proves that the image was not detected again.
  hooks.previous_record =
      [&](const std::string& image) -> std::optional<structures::VeldariImageDetections> {
    if (image != images[1]) return std::nullopt;
    return structures::VeldariImageDetections::new_failed(image, "from the checkpoint");
  };
  // The hook receives the records so far, so the last call leaves the full count of 3, with the
  // reused record included.
  hooks.on_record = [&](const auto& so_far) { reported = so_far.size(); };
  hooks.earlier_seconds = 3600.0;  // what the stopped run's segments took
  ASSERT_TRUE(run_processing(request(dir.path()), host, state, hooks));
  EXPECT_EQ(reported, 3u);
  EXPECT_EQ(state.snapshot().results.at(1).error, "from the checkpoint");
  EXPECT_FALSE(state.snapshot().results.at(0).error);
  // The run's time is the whole run's: its earlier segments and this one.
  EXPECT_GT(state.snapshot().seconds, 3600.0);
  // The upper bound allows this short run 60 s on top of the 3600 s carried over; it would also
  // catch the earlier time being added twice.
  EXPECT_LT(state.snapshot().seconds, 3660.0);

  // The first run has already filled the fixture's state and notifications, so the checks that
  // nothing was stored or sent need fresh objects.
  FakeHost h;
  h.resources = host.resources;
  AppState s;
  int polls = 0;
  run_hooks::RunHooks stop;
  // This is true at the second poll only and false again afterwards, so the run has to act on the
  // first yes and not ask again.
  stop.should_stop = [&] { return ++polls == 2; };
  auto done = run_processing(request(dir.path()), h, s, stop);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "interrupted");
  EXPECT_TRUE(s.snapshot().path.empty());  // nothing stored
  EXPECT_TRUE(h.notifications().empty());
}

}  // namespace
}  // namespace veldari::main
