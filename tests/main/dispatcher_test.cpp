/*
 * Drives the dispatcher the way a front end does: a command name and JSON arguments go in, and a
 * callback receives a success flag and a JSON value. A fake host supplies the model file and
 * records the events, message boxes, notifications and windows it is asked for, while the run's
 * results are read back from the shared state. Runs go on in other threads, so the tests wait on
 * futures and use the host's event hook to hold a run at a chosen image. Most exports and
 * summaries need a finished run first, because they work on the results that run stored. Real
 * images are written to temporary folders, and the small grid model finds the subject drawn in
 * them.
 */
#include "main/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>

#include "fake_host.hpp"
#include "main/process_run.hpp"
#include "opencv_yolov5/input.hpp"
#include "support/files.hpp"
#include "support/survey_folders.hpp"
#include "test_support.hpp"
#include "util/diagnostics.hpp"

namespace veldari::main {
namespace {

using nlohmann::json;
using testing::Cell;
using testing::FakeHost;
using testing::Message;
using testing::TempDir;
namespace fs = std::filesystem;

// Starts out as a refusal with a null value, so the empty Answer that call returns after a timeout
// also fails a test that expects success.
struct Answer {
  bool ok = false;
  json value;
};

// The dispatcher holds on to the host and the state, so both are declared before it: they are
// built first and destroyed last.
class DispatcherTest : public ::testing::Test {
 protected:
  // Maps the model resource to the grid fixture. Tests that need a missing model clear this map
  // again.
  void SetUp() override {
    host.resources[MODEL_RESOURCE] = testing::fixture("grid.onnx");
    previous_diagnostics = util::diagnostics();
    util::set_diagnostics(nullptr);
  }
  void TearDown() override {
    // Work still on other threads could write diagnostics, so it has to end before the previous
    // stream is put back.
    dispatcher.wait_idle();
    util::set_diagnostics(previous_diagnostics);
  }

  // Starts a call; the future settles with its answer.
  std::future<Answer> start(std::string_view command, json args) {
    // Shared between this function and the callback, because start returns before a long command
    // answers. The callback's copy keeps the promise alive until then, and a shared pointer can be
    // copied where a promise cannot.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    dispatcher.dispatch(command, args, [promise](bool ok, json value) {
      promise->set_value(Answer{ok, std::move(value)});
    });
    return future;
  }
  Answer call(std::string_view command, json args) {
    auto f = start(command, std::move(args));
    // A command that never answers becomes a test failure after two minutes instead of hanging the
    // whole test run.
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to " << command;
      return {};
    }
    return f.get();
  }
  // On OpenCV: the grid fixtures are outside the oneDNN engine's family, whose fallback would
  // add a run-warning (ProcessTakesTheEngine has it).
  json process_args(const fs::path& folder) {
    return {{"path", folder.native()},
            {"confidenceThreshold", 0.1},
            {"recursive", true},
            {"engine", "opencv"}};
  }

  FakeHost host;
  AppState state;
  Dispatcher dispatcher{host, state};
  std::ostream* previous_diagnostics = nullptr;
};

json draw_all() { return {{"animals", true}, {"humans", true}, {"vehicles", true}}; }
// Selects the images with animals: animals is the one group set to Include, and an image that has
// only a group set to Intersect is not picked. An image with nothing in it is therefore left out.
json filter_default() {
  return {{"animals", "Include"},
          {"humans", "Intersect"},
          {"vehicles", "Intersect"},
          {"empty", "Intersect"}};
}

TEST_F(DispatcherTest, RefusedCallsAnswerTheirTextAndSendNothing) {
  TempDir dir;
  testing::write_image(dir.path() / "a.jpg");
  const std::string folder = dir.str();
  struct Case {
    std::string command;
    json args;
    std::string text;
  };
  // One wrong value in an otherwise good filter. The case that uses it also passes a wrong
  // drawCriteria, and the refusal must be about filterCriteria, which is read first.
  json bad_filter = filter_default();
  bad_filter["humans"] = "Maybe";
  // Command names are matched exactly, letter case included. The number 1e39 is larger than a
  // float can hold, about 3.4e38, yet the refusal must show it as it was given and not as
  // infinity.
  const std::vector<Case> cases = {
      {"Process", process_args(dir.path()), "command Process not found"},
      {"isDir", {{"path", folder}}, "command isDir not found"},
      {"process",
       {{"path", folder}, {"confidenceThreshold", 0.1}},
       "invalid args `recursive` for command `process`: missing field"},
      {"process",
       {{"path", folder}, {"confidenceThreshold", "0.1"}, {"recursive", true}},
       "invalid args `confidenceThreshold` for command `process`: expected a number, found a "
       "string"},
      {"process",
       {{"path", folder}, {"confidenceThreshold", nullptr}, {"recursive", true}},
       "invalid args `confidenceThreshold` for command `process`: expected a number, found null"},
      // A threshold outside [0, 1] starts no run, in the command-line tool's words.
      {"process",
       {{"path", folder}, {"confidenceThreshold", 1.5}, {"recursive", true}},
       "the threshold must be a number from 0 to 1, not '1.5'"},
      {"process",
       {{"path", folder}, {"confidenceThreshold", -0.2}, {"recursive", true}},
       "the threshold must be a number from 0 to 1, not '-0.2'"},
      {"process",
       {{"path", folder}, {"confidenceThreshold", 1e39}, {"recursive", true}},
       "the threshold must be a number from 0 to 1, not '1e+39'"},
      // The first argument in table order decides.
      {"process",
       {{"confidenceThreshold", "x"}},
       "invalid args `path` for command `process`: missing field"},
      {"process",
       {{"path", folder}, {"confidenceThreshold", 0.1}, {"recursive", true}, {"scoring", "YOLOv5"}},
       "invalid args `scoring` for command `process`: unknown variant `YOLOv5`, expected one of "
       "`objectness`, `yolov5`"},
      {"process",
       {{"path", folder}, {"confidenceThreshold", 0.1}, {"recursive", true}, {"scoring", 1}},
       "invalid args `scoring` for command `process`: expected one of `objectness`, `yolov5`, "
       "found a number"},
      {"process",
       {{"path", folder}, {"confidenceThreshold", 0.1}, {"recursive", true}, {"engine", "tbb"}},
       "invalid args `engine` for command `process`: unknown variant `tbb`, expected one of "
       "`opencv`, `onednn`"},
      {"export", {{"outputPath", 1}}, "invalid args `format` for command `export`: missing field"},
      {"export",
       {{"format", "csv"}, {"outputPath", 1}},
       "invalid args `outputPath` for command `export`: expected a string, found a number"},
      {"export_image_set",
       {{"outputPath", folder + "/out"}, {"filterCriteria", bad_filter}, {"drawCriteria", 3}},
       "invalid args `filterCriteria` for command `export_image_set`: unknown variant `Maybe` in "
       "`humans`, expected one of `Include`, `Intersect`, `Exclude`"},
      {"export_image_set",
       {{"outputPath", folder + "/out"},
        {"filterCriteria", filter_default()},
        {"drawCriteria", {{"animals", true}}}},
       "invalid args `drawCriteria` for command `export_image_set`: missing field `humans`"},
      {"is_dir", json::object(), "invalid args `path` for command `is_dir`: missing field"},
  };
  // The cases share one host, so the checks after the loop cover all of them at once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    const Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.text);
  }
  // A refused call that had started work by mistake would send its events later, from another
  // thread. Waiting first makes the empty lists below mean something.
  dispatcher.wait_idle();
  EXPECT_TRUE(host.events().empty());
  EXPECT_TRUE(host.messages().empty());
  // The export cases name this folder; a refusal has to come before the output folder is made.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
}

TEST_F(DispatcherTest, IsDirAnswersBeforeDispatchReturns) {
  TempDir dir;
  testing::write_bytes(dir.path() / "file.txt", "x");
  fs::create_directory(dir.path() / "sub");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  // A link to a folder counts as a folder, so the check follows links. A missing path and an empty
  // one are answered with false and are not errors.
  const std::vector<std::pair<std::string, bool>> cases = {
      {dir.str(), true},
      {(dir.path() / "link").native(), true},
      {(dir.path() / "file.txt").native(), false},
      {(dir.path() / "missing").native(), false},
      {"", false},
      // The system would only see the part before the NUL byte, which is a folder; the path
      // as given names nothing.
      {dir.str() + std::string(1, '\0') + "x", false},
  };
  for (const auto& [path, expected] : cases) {
    // Captured by reference, which works only because the command answers inside dispatch. An
    // answer from another thread could come after this variable is gone.
    std::optional<Answer> answer;
    dispatcher.dispatch("is_dir", {{"path", path}}, [&](bool ok, json value) {
      answer = Answer{ok, std::move(value)};
    });
    ASSERT_TRUE(answer) << path;  // already answered
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, expected) << path;
  }
}

// Changes this test process's environment: ctest runs every test in a process of its own.
TEST_F(DispatcherTest, ModelStatusTellsWhetherTheModelIsThereAndWhereItGoes) {
  // The data folder is never created here, and the command must still name it: it tells where a
  // model would go, whether or not the folder exists.
  TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
  const std::vector<std::pair<std::optional<fs::path>, bool>> cases = {
      {testing::fixture("grid.onnx"), true},
      {dir.path() / "missing.onnx", false},  // resolved, but no file there
      {dir.path(), false},                   // a folder is no model
      {std::nullopt, false},                 // nothing resolved at all
  };
  for (const auto& [resolved, found] : cases) {
    SCOPED_TRACE(resolved ? resolved->native() : "unresolved");
    // Each case starts with no resource, so the nullopt case really has nothing to resolve and
    // does not see the path of the case before.
    host.resources.clear();
    if (resolved) host.resources[MODEL_RESOURCE] = *resolved;
    const Answer a = call("model_status", json::object());
    ASSERT_TRUE(a.ok) << a.value;
    // The other fields are the same for every case; found is the one that follows the resolved
    // path, and it needs a regular file there.
    EXPECT_EQ(a.value["found"], found);
    EXPECT_EQ(a.value["fileName"], "md_v5a.0.0-1280x1280.onnx");
    EXPECT_EQ(a.value["installCommand"], "veldari-detect install-model FILE");
    EXPECT_EQ(a.value["folder"], (dir.path() / "data/veldari-detector").native());
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With both variables gone there is no place to derive a data folder from. The command still
  // answers, with null for the folder.
  EXPECT_EQ(call("model_status", json::object()).value["folder"], nullptr);
}

// Showing the window is not a one-time action: each call reaches the host again, so two calls
// count two.
TEST_F(DispatcherTest, ShowupTwice) {
  for (int i = 0; i < 2; ++i) {
    const Answer a = call("showup", json::object());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, nullptr);
  }
  EXPECT_EQ(host.windows_shown(), 2);
}

TEST_F(DispatcherTest, ProcessResolvesWithNullOrRejectsWithTheReason) {
  TempDir dir;
  testing::write_image(dir.path() / "a.jpg", Cell::animal);
  Answer a = call("process", process_args(dir.path()));
  EXPECT_TRUE(a.ok);
  // Success carries null, not the results. Those are stored in the state and fetched by other
  // commands.
  EXPECT_EQ(a.value, nullptr);
  EXPECT_EQ(state.snapshot().results.size(), 1u);

  // The dispatcher is the same as before, so the failure below shows that the model is looked up
  // again for each run.
  host.resources.clear();
  a = call("process", process_args(dir.path()));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Model file not found: ../md_v5a.0.0-1280x1280.onnx");
}

TEST_F(DispatcherTest, ProcessTakesTheScoringRule) {
  TempDir dir;
  // The run keeps its rule for the exports (the batch file names it).
  testing::write_image(dir.path() / "a.jpg", Cell::animal);
  // Walks the table of names itself, so a rule added there is tested without a change here.
  for (const auto& [name, scoring] : opencv_yolov5::SCORING_NAMES) {
    json args = process_args(dir.path());
    args["scoring"] = name;
    ASSERT_TRUE(call("process", args).ok) << name;
    EXPECT_EQ(state.snapshot().scoring, scoring) << name;
  }
  // Without the argument (or null): the default rule.
  json args = process_args(dir.path());
  // An explicit null counts as not given for this optional argument, unlike confidenceThreshold,
  // where null is refused.
  args["scoring"] = nullptr;
  ASSERT_TRUE(call("process", args).ok);
  EXPECT_EQ(state.snapshot().scoring, opencv_yolov5::Scoring::objectness);
}

TEST_F(DispatcherTest, ProcessTakesTheEngine) {
  TempDir dir;
  testing::write_image(dir.path() / "a.jpg", Cell::animal);
  // Kept as text because the expected warning quotes the full path of the model.
  const std::string grid = host.resources[MODEL_RESOURCE].native();
  struct Case {
    json engine;
    opencv_yolov5::Engine kept;  // the run's engine as the batch file names it: as asked
    int warnings;
  };
  // The grid model is outside the oneDNN engine's family: asked for (or by default), OpenCV
  // runs it and the run says so once; the records are the same.
  for (const Case& c : {Case{"opencv", opencv_yolov5::Engine::opencv, 0},
                        Case{"onednn", opencv_yolov5::Engine::onednn, 1},
                        Case{nullptr, opencv_yolov5::Engine::onednn, 1}}) {
    SCOPED_TRACE(c.engine.dump());
    // Each case gets its own host, state and dispatcher. With shared ones, the warning from the
    // second case would be counted again in the third.
    FakeHost h;
    h.resources = host.resources;
    AppState s;
    Dispatcher d{h, s};
    json args = process_args(dir.path());
    args["engine"] = c.engine;
    std::promise<bool> done;
    d.dispatch("process", args, [&done](bool ok, json) { done.set_value(ok); });
    ASSERT_TRUE(done.get_future().get());
    // The state keeps the engine that was asked for, even when OpenCV did the work, so onednn is
    // expected here although the run fell back.
    EXPECT_EQ(s.snapshot().engine, c.kept);
    ASSERT_EQ(s.snapshot().results.size(), 1u);
    // The fallback must not change the outcome: the one animal drawn in the image is found
    // whichever engine was asked for.
    EXPECT_EQ(s.snapshot().results[0].detections.size(), 1u);
    int warnings = 0;
    for (const auto& [name, payload] : h.events()) {
      // The run also sends progress and other events, which do not matter here.
      if (name != "run-warning") continue;
      ++warnings;
      // The text names the model, the node that stopped it and the engine used instead, so the
      // user can see why the choice was not followed.
      EXPECT_EQ(payload["message"], "The oneDNN engine does not run the model " + grid +
                                        " (node 'AveragePool -> pooled' is of type AveragePool, "
                                        "which the oneDNN engine does not run); it runs on OpenCV");
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

// A keeper whose saves fail from the second record on, as on a disk that has filled up (and
// whose file may have gone meanwhile), or that cannot keep the run at all, as in a state folder
// that is a file.
class FailingKeeper final : public run_hooks::RunKeeper {
 public:
  // save fails while records are saved but leaves the earlier file; save_and_gone fails the same
  // way with the file lost as well; open refuses before anything is kept.
  enum class Fault { save, save_and_gone, open };
  explicit FailingKeeper(Fault fault) : fault_(fault) {}

  // Reports trouble only through save_failure, after the fact. The run has to ask for it, since
  // on_record itself returns nothing.
  class Kept final : public run_hooks::KeptRun {
   public:
    explicit Kept(bool gone) : gone_(gone) {}
    run_hooks::RunHooks hooks(std::function<bool()>) override {
      run_hooks::RunHooks h;
      // Called with the records so far. The first call passes; from two records on the failure is
      // set, and it then stays, so later calls do not replace it. The lambda captures this, so the
      // object must outlive the hooks it hands out.
      h.on_record = [this](const std::vector<structures::VeldariImageDetections>& so_far) {
        if (so_far.size() >= 2 && !failure_) {
          failure_ = "Cannot write checkpoint /full/run.cp: No space left on device";
        }
      };
      return h;
    }
    // These two succeed, which leaves the failed save as the one problem the run can report.
    util::Result<void> keep() override { return {}; }
    util::Result<void> completed() override { return {}; }
    std::optional<std::string> save_failure() const override { return failure_; }
    // Decides the ending of the warning: with saved work left the checkpoint still holds the
    // earlier records, without it the run cannot be continued.
    bool saved_work_remains() const override { return !gone_; }

   private:
    bool gone_;
    std::optional<std::string> failure_;
  };
  util::Result<std::unique_ptr<run_hooks::KeptRun>> open(const run_hooks::KeepRequest&) override {
    // An error here means there is no KeptRun at all, so the run has to go on without any hooks
    // from the keeper.
    if (fault_ == Fault::open) {
      return util::fail("Cannot make the checkpoint folder /state/veldari: Not a directory");
    }
    return std::make_unique<Kept>(fault_ == Fault::save_and_gone);
  }
  std::optional<run_hooks::UnfinishedRun> latest_unfinished(const std::filesystem::path&) override {
    return std::nullopt;
  }
  util::Result<void> discard(const std::string&) override { return {}; }

 private:
  Fault fault_;
};

TEST_F(DispatcherTest, ACheckpointThatCannotBeSavedIsSaidAtOnceAndTheRunGoesOn) {
  TempDir dir;
  // Four images, so that the failure at the second record still leaves two to process after it.
  for (int i = 0; i < 4; ++i)
    testing::write_image(dir.path() / ("img" + std::to_string(i) + ".png"));
  struct Case {
    FailingKeeper::Fault fault;
    std::string warning;
  };
  // The first part of each text is the keeper's own message; the ending comes from what is left to
  // continue from. A failed open and a lost file therefore end in the same words.
  const std::vector<Case> cases = {
      {FailingKeeper::Fault::save,
       "Cannot write checkpoint /full/run.cp: No space left on device; the run goes on, and the "
       "checkpoint keeps what it held before"},
      {FailingKeeper::Fault::save_and_gone,
       "Cannot write checkpoint /full/run.cp: No space left on device; the run goes on without a "
       "checkpoint, and if it stops it cannot be continued"},
      {FailingKeeper::Fault::open,
       "Cannot make the checkpoint folder /state/veldari: Not a directory; the run goes on "
       "without a checkpoint, and if it stops it cannot be continued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.warning);
    // A fresh host for each case keeps the events apart, so the count of warnings below is for
    // this run alone.
    FakeHost case_host;
    case_host.resources = host.resources;
    FailingKeeper keeper(c.fault);
    Services services;
    // A plain pointer, so the keeper is declared before the dispatcher that uses it and outlives
    // it.
    services.keeper = &keeper;
    Dispatcher with_keeper(case_host, state, services);
    std::promise<Answer> answered;
    with_keeper.dispatch("process", process_args(dir.path()), [&answered](bool ok, json value) {
      answered.set_value(Answer{ok, std::move(value)});
    });
    const Answer a = answered.get_future().get();
    // The keeper, the host and the promise are local to this loop, so no work may still be using
    // them when the case ends.
    with_keeper.wait_idle();
    EXPECT_TRUE(a.ok) << a.value;
    const auto events = case_host.events();
    std::vector<std::string> names;
    for (const auto& [name, payload] : events) names.push_back(name);
    // Only the names are searched; the position found is then used as an index into the events to
    // reach the payload.
    const auto warning = std::find(names.begin(), names.end(), "run-warning");
    ASSERT_NE(warning, names.end());
    // The failure stays set for the second, third and fourth record, so a run that reported it at
    // each of them would count three.
    EXPECT_EQ(std::count(names.begin(), names.end(), "run-warning"), 1);  // said once
    EXPECT_EQ(events[static_cast<std::size_t>(warning - names.begin())].second["message"],
              c.warning);
    // Said during the run, before its final event, and the run went through every image.
    EXPECT_LT(warning - names.begin(), static_cast<std::ptrdiff_t>(names.size()) - 1);
    EXPECT_EQ(events.back().second["message"], "Processing Complete");
    // All four results are stored, so a failed checkpoint costs neither the run nor the images
    // processed after the failure.
    EXPECT_EQ(state.snapshot().results.size(), 4u);
  }
}

TEST_F(DispatcherTest, StopEndsTheRunAfterTheImageInHandAndStoresNothing) {
  TempDir dir;
  // Adding 10 gives img10 to img21, all with two digits, so the order by name is the order by
  // number. With img2 and img10 side by side the two would differ.
  for (int i = 0; i < 12; ++i) {
    testing::write_image(dir.path() / ("img" + std::to_string(i + 10) + ".jpg"), Cell::animal);
  }
  // The run's thread waits in the event for image 2 until the stop is answered, so the stop
  // lands there whatever the timing: the run polls before it hands over each further image.
  host.on_event = [this](const json& payload) {
    // Other payloads may have no "current" or no path; value() supplies a default for them, so
    // they pass without stopping the run.
    if (payload.is_object() && payload.value("current", 0) == 2 &&
        payload.value("path", "") != "") {
      // Lives on this thread's stack while the callback refers to it, so the handler must wait for
      // the answer before it returns.
      std::promise<void> stopped;
      dispatcher.dispatch("stop_processing", json::object(),
                          [&stopped](bool, json) { stopped.set_value(); });
      stopped.get_future().wait();
    }
  };
  Answer a = call("process", process_args(dir.path()));
  // The handler would otherwise stop the second run below at the same image.
  host.on_event = nullptr;
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "stopped");
  const auto events = host.events();
  // back() on an empty list is undefined, so the test ends here when there are no events.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "run-stopped");
  const json counts = events.back().second;
  // Every image handed over is finished: 0, 1 and 2.
  EXPECT_EQ(counts["done"], 3);
  EXPECT_EQ(counts["total"], 12);
  // The three finished images are dropped as well: the state takes whole runs, and a stopped run
  // leaves it as it was, here empty.
  EXPECT_TRUE(state.snapshot().results.empty());
  EXPECT_TRUE(host.notifications().empty());

  // The next run is not stopped by the earlier request.
  a = call("process", process_args(dir.path()));
  EXPECT_TRUE(a.ok);
  // A stop request that stayed set would end this run early; all twelve results show that it was
  // cleared.
  EXPECT_EQ(state.snapshot().results.size(), 12u);
}

TEST_F(DispatcherTest, TheRunsCountsReachItsControlAsItGoes) {
  TempDir dir;
  for (int i = 0; i < 4; ++i) {
    testing::write_image(dir.path() / ("img" + std::to_string(i) + ".jpg"), Cell::animal);
  }
  // Declared before the dispatcher that gets a pointer to it, so that it is destroyed after it.
  RunControl control;
  Services services;
  services.control = &control;
  Dispatcher counted(host, state, services);
  // What the front end (the close question) reads at each of the run's reports.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  // Runs on the run's thread and fills seen from there. The test reads seen only after the answer
  // has come, so the two do not touch it at the same time.
  host.on_event = [&](const json&) {
    const auto status = control.status();
    EXPECT_TRUE(status.running);
    seen.emplace_back(status.done, status.total);
  };
  std::promise<Answer> answer;
  counted.dispatch("process", process_args(dir.path()), [&answer](bool ok, json value) {
    answer.set_value({ok, std::move(value)});
  });
  // get blocks until the run has answered; by then each report has gone through the handler.
  EXPECT_TRUE(answer.get_future().get().ok);
  host.on_event = nullptr;
  // The model loading, each image handed over, the run complete.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                      {0, 4}, {0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // Once the answer is out the control must say that nothing runs, or a close question would still
  // be asked.
  EXPECT_FALSE(control.status().running);
}

TEST_F(DispatcherTest, RunSummaryCountsTheLatestRun) {
  // Before any run the summary is an answer with zero images, not an error.
  EXPECT_EQ(call("run_summary", json::object()).value["images"], 0);
  // Six files, each counted once: two animals, one human, one vehicle, one empty and one failed.
  // The unreadable file is not counted as empty.
  TempDir dir;
  testing::write_image(dir.path() / "a.jpg", Cell::animal);
  testing::write_image(dir.path() / "b.jpg", Cell::animal);
  testing::write_image(dir.path() / "sub" / "c.png", Cell::human);
  testing::write_image(dir.path() / "d.jpg", Cell::vehicle);
  testing::write_image(dir.path() / "e.jpg", Cell::none);
  testing::write_bytes(dir.path() / "sub" / "broken.jpg", "not a JPEG");
  // Cut in its scan: decoded, the rest left blank, and read with a note.
  const std::string whole = testing::read_file(dir.path() / "e.jpg");
  // Three quarters of the file keep its header and the start of the picture, so it can still be
  // decoded, unlike broken.jpg, which has no picture data at all.
  testing::write_bytes(dir.path() / "e.jpg", whole.substr(0, whole.size() * 3 / 4));
  json args = process_args(dir.path());
  // Differs from the usual 0.1, so the summary must take it from the run. The value 0.25 is a
  // power of two and goes through a float unchanged, which allows the exact comparison below.
  args["confidenceThreshold"] = 0.25;
  ASSERT_TRUE(call("process", args).ok);
  const json summary = call("run_summary", json::object()).value;
  EXPECT_EQ(summary["images"], 6);
  EXPECT_EQ(summary["animals"], 2);
  EXPECT_EQ(summary["humans"], 1);
  EXPECT_EQ(summary["vehicles"], 1);
  EXPECT_EQ(summary["empty"], 1);
  EXPECT_EQ(summary["failed"], 1);
  // The plain reason first, what the decoder did as its detail.
  EXPECT_EQ(
      summary["failures"],
      (json::array({{{"file", "sub/broken.jpg"},
                     {"reason", "not a JPEG or PNG image"},
                     {"detail", "OpenCV's imdecode made no picture of the file's 10 bytes"}}})));
  // A note is not a failure: e.jpg is listed here and is also the one image counted as empty.
  EXPECT_EQ(summary["notes"],
            (json::array({{{"file", "e.jpg"}, {"detail", opencv_yolov5::ENDS_EARLY_NOTE}}})));
  EXPECT_EQ(summary["confidenceThreshold"], 0.25);
  EXPECT_GT(summary["seconds"].get<double>(), 0.0);
}

TEST_F(DispatcherTest, SettingsWithoutAFileAreTheDefaultsAndABadThresholdIsRefused) {
  // Compared as a whole object, so a setting that is added or loses its default shows up here.
  EXPECT_EQ(call("get_settings", json::object()).value, (json{{"confidenceThreshold", 0.1},
                                                              {"includeSubfolders", true},
                                                              {"scoring", "objectness"},
                                                              {"engine", "onednn"},
                                                              {"lastFolder", nullptr},
                                                              {"sequenceGap", 60.0}}));
  // The same refusal as the run's.
  const std::pair<json, std::string> refused[] = {
      {json(1.5), "the threshold must be a number from 0 to 1, not '1.5'"},
      {json(-1), "the threshold must be a number from 0 to 1, not '-1'"},
      {json("0.2"),
       "invalid args `confidenceThreshold` for command `save_settings`: expected a number, found "
       "a string"},
  };
  // The number is shown as it was written, 1.5 or -1; a value of the wrong type gets the argument
  // refusal instead, with the name of this command.
  for (const auto& [threshold, refusal] : refused) {
    Answer a =
        call("save_settings", {{"confidenceThreshold", threshold}, {"includeSubfolders", true}});
    EXPECT_FALSE(a.ok) << threshold;
    EXPECT_EQ(a.value, refusal);
  }
  // The fixture names no settings file, and a good save still succeeds.
  EXPECT_TRUE(
      call("save_settings", {{"confidenceThreshold", 0.5}, {"includeSubfolders", false}}).ok);
  // Without a keeper there is nothing unfinished.
  EXPECT_EQ(call("unfinished_run", json::object()).value, nullptr);
}

// Uses its own dispatcher and not the fixture, because the settings file has to be given in the
// services when the dispatcher is built.
TEST(DispatcherSettings, EverySettingIsKeptInTheFileAndBadOnesAreRefused) {
  TempDir dir;
  FakeHost host;
  AppState state;
  Services services;
  // The config folder does not exist yet and the test does not make it; the first save has to
  // succeed all the same.
  services.settings_file = dir.path() / "config" / "settings.json";
  Dispatcher dispatcher(host, state, services);
  // The promise is a local captured by reference, which holds because get waits for the answer
  // before the lambda returns.
  auto call = [&dispatcher](std::string_view command, json args) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    dispatcher.dispatch(command, args, [&promise](bool ok, json value) {
      promise.set_value({ok, value});
    });
    return future.get();
  };
  // Every value differs from its default, for example 0.35 against 0.1 and 90 against 60, so a
  // setting that is not kept cannot pass by matching the default.
  const json saved = {
      {"confidenceThreshold", 0.35}, {"includeSubfolders", false},         {"scoring", "yolov5"},
      {"engine", "opencv"},          {"lastFolder", "/data/traps/Site_A"}, {"sequenceGap", 90.0}};
  ASSERT_TRUE(call("save_settings", saved).ok);
  EXPECT_EQ(call("get_settings", json::object()).value, saved);
  // Without the rule, the engine, the folder and the gap: the default rule and engine, no
  // folder, 60 seconds.
  ASSERT_TRUE(
      call("save_settings", {{"confidenceThreshold", 0.2}, {"includeSubfolders", true}}).ok);
  // A save replaces the whole set. The yolov5, opencv, folder and gap values of the save before do
  // not linger when they are left out.
  EXPECT_EQ(call("get_settings", json::object()).value, (json{{"confidenceThreshold", 0.2},
                                                              {"includeSubfolders", true},
                                                              {"scoring", "objectness"},
                                                              {"engine", "onednn"},
                                                              {"lastFolder", nullptr},
                                                              {"sequenceGap", 60.0}}));
  // Each key is tried with a wrong type, and where values are limited also with one outside the
  // limits: -1 and 86401 for the gap, unknown names for the rule and the engine.
  const struct {
    const char* key;
    json value;
  } refused[] = {{"scoring", "yolov9"},  {"scoring", 3},       {"engine", "cuda"},
                 {"engine", true},       {"lastFolder", 3},    {"sequenceGap", -1},
                 {"sequenceGap", 86401}, {"sequenceGap", "60"}};
  for (const auto& r : refused) {
    // The other keys stay good, so the refusal has to name the one that was changed.
    json args = saved;
    args[r.key] = r.value;
    const Answer a = call("save_settings", args);
    EXPECT_FALSE(a.ok) << r.key;
    EXPECT_TRUE(a.value.get<std::string>().starts_with(std::string("invalid args `") + r.key))
        << a.value;
  }
  // The refused saves carried 0.35. Reading 0.2 shows that none of them was stored in part, not
  // even the good values next to the bad one.
  EXPECT_EQ(call("get_settings", json::object()).value["confidenceThreshold"], 0.2);
}

TEST_F(DispatcherTest, ExportBeforeAnyRun) {
  TempDir dir;
  const fs::path csv = dir.path() / "r.csv", js = dir.path() / "r.json";
  Answer a = call("export", {{"format", "csv"}, {"outputPath", csv.native()}});
  EXPECT_TRUE(a.ok) << a.value;
  a = call("export", {{"format", "json"}, {"outputPath", js.native()}});
  EXPECT_TRUE(a.ok) << a.value;
  // With no results the CSV has no header line either, so the file exists with zero bytes.
  EXPECT_EQ(testing::read_file(csv), "");
  const json doc = json::parse(testing::read_file(js));
  EXPECT_TRUE(doc["images"].empty());
  // The categories are a fixed list and do not depend on the results, so they are there even when
  // no image is.
  EXPECT_EQ(doc["categories"].size(), 4u);
  // The box names the file written.
  EXPECT_EQ(host.messages(),
            (std::vector<Message>{
                {"Export Complete",
                 "The CSV export has completed. It was written to \"" + csv.native() + "\"."},
                {"Export Complete",
                 "The JSON export has completed. It was written to \"" + js.native() + "\"."}}));
}

TEST_F(DispatcherTest, UnknownFormatTouchesNoFileAndAnnouncesNoCompletion) {
  TempDir dir;
  // The names are matched exactly, so "CSV" and "Json" are as unknown as "xml" and the empty text.
  for (const char* format : {"CSV", "Json", "xml", ""}) {
    SCOPED_TRACE(format);
    const fs::path out = dir.path() / "r.out";
    const Answer a = call("export", {{"format", format}, {"outputPath", out.native()}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Unknown export format");
    // The format has to be checked before the output is opened, or an empty file would be left
    // behind.
    EXPECT_FALSE(fs::exists(out));
    ASSERT_FALSE(host.messages().empty());
    EXPECT_EQ(host.messages().back(), (Message{"Export Failed", "Unknown export format"}));
  }
  // Four formats, four boxes: each failure is announced once.
  EXPECT_EQ(host.messages().size(), 4u);
}

TEST_F(DispatcherTest, ExportThatCannotBeWrittenIsNotAnnounced) {
  TempDir dir;
  // A folder that already has the name of the output makes the write fail without any need to
  // change permissions.
  fs::create_directory(dir.path() / "taken");
  for (const char* format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    // The output path is a folder: the file cannot be created.
    const Answer a =
        call("export", {{"format", format}, {"outputPath", (dir.path() / "taken").native()}});
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string());
    EXPECT_FALSE(a.value.get<std::string>().empty());
    ASSERT_FALSE(host.messages().empty());
    // The system's wording can vary, so the text is not fixed here; the box and the answer just
    // have to say the same.
    EXPECT_EQ(host.messages().back(), (Message{"Export Failed", a.value.get<std::string>()}));
  }
  // Goes through all the boxes, since a completion box sent before the failure would not be the
  // last one.
  for (const auto& m : host.messages()) EXPECT_NE(m.title, "Export Complete");
}

TEST_F(DispatcherTest, ExportOntoAPhotoOfTheRunIsRefused) {
  TempDir dir, out;
  testing::write_image(dir.path() / "cam1" / "a.jpg", Cell::animal);
  testing::write_image(dir.path() / "b.jpg");
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  // The bytes before the exports, to compare with at the end.
  const std::string photo = testing::read_file(dir.path() / "b.jpg");
  // A harmless-looking name outside the processed folder that leads to the photo. Comparing names
  // alone would let the export write through it.
  fs::create_symlink(dir.path() / "b.jpg", out.path() / "results.json");
  for (const char* format : {"csv", "json", "md-json"}) {
    // Three routes to one photo: its plain path, a path that goes down into cam1 and back up, and
    // the link. Each must be recognised as the same file.
    for (const fs::path& file : {dir.path() / "b.jpg", dir.path() / "cam1" / ".." / "b.jpg",
                                 out.path() / "results.json"}) {
      SCOPED_TRACE(std::string(format) + " " + file.native());
      const Answer a = call("export", {{"format", format}, {"outputPath", file.native()}});
      EXPECT_FALSE(a.ok);
      // The refusal quotes the path as the caller gave it, not the photo it leads to.
      const std::string text =
          "\"" + file.native() + "\" is one of the processed photos and is not replaced";
      EXPECT_EQ(a.value, text);
      ASSERT_FALSE(host.messages().empty());
      EXPECT_EQ(host.messages().back(), (Message{"Export Failed", text}));
    }
  }
  EXPECT_EQ(testing::read_file(dir.path() / "b.jpg"), photo);
  // An export that replaced the link with a new file would leave the photo whole and still be
  // wrong, so the link is checked as well.
  EXPECT_TRUE(fs::is_symlink(out.path() / "results.json"));
}

TEST_F(DispatcherTest, ExportWritesRelativePaths) {
  TempDir dir, out;
  testing::write_image(dir.path() / "cam1" / "a.jpg", Cell::animal);
  testing::write_image(dir.path() / "b.jpg");
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  const fs::path js = out.path() / "r.json";
  ASSERT_TRUE(call("export", {{"format", "json"}, {"outputPath", js.native()}}).ok);
  // A set, because the order of the images does not matter to this test.
  std::set<std::string> files;
  const json doc = json::parse(testing::read_file(js));
  for (const auto& img : doc["images"]) {
    files.insert(img["file"].get<std::string>());
  }
  // The subfolder stays in the name and the processed folder does not, so equal file names in
  // different subfolders can be told apart.
  EXPECT_EQ(files, (std::set<std::string>{"cam1/a.jpg", "b.jpg"}));
}

TEST_F(DispatcherTest, ReviewRecordsGiveTheRunInItsOrderWithRelativePathsAndBoxes) {
  // Before a run the lists are empty arrays and not null, and the threshold is the default 0.1.
  EXPECT_EQ(
      call("review_records", json::object()).value,
      (json{{"confidenceThreshold", 0.1}, {"records", json::array()}, {"checks", json::array()}}));

  TempDir dir;
  // One image of each kind the page has to show: with a box, without one, and unreadable.
  testing::write_image(dir.path() / "cam1" / "a.jpg", Cell::human);
  testing::write_image(dir.path() / "b.jpg");
  testing::write_bytes(dir.path() / "c.jpg", "not a picture");
  json args = process_args(dir.path());
  args["confidenceThreshold"] = 0.25;
  ASSERT_TRUE(call("process", args).ok);
  const Answer a = call("review_records", json::object());
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value["confidenceThreshold"], 0.25);
  const json& records = a.value["records"];
  const auto results = state.snapshot().results;
  // An assertion, because the loop below uses the same index for both lists.
  ASSERT_EQ(records.size(), results.size());
  std::map<std::string, json> by_path;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The index is the position in the stored results, and the processed folder joined with the
    // record's path must give that result's file back.
    EXPECT_EQ(records[i]["index"], i);
    EXPECT_EQ(results[i].file, (dir.path() / records[i]["path"].get<std::string>()).native());
    by_path[records[i]["path"]] = records[i];
  }
  EXPECT_EQ(by_path["cam1/a.jpg"]["failed"], false);
  // The counts stand in the order animals, humans, vehicles, so one human gives 0, 1, 0.
  EXPECT_EQ(by_path["cam1/a.jpg"]["counts"], json::array({0, 1, 0}));
  EXPECT_EQ(by_path["cam1/a.jpg"]["width"], 1280);
  // A picture that could not be decoded has no size, which is reported as 0 and not left out.
  EXPECT_EQ(by_path["c.jpg"]["width"], 0);
  // [category, confidence, x, y, width, height]; the JPEG's colours make the confidence a
  // little below 1.
  json box = by_path["cam1/a.jpg"]["boxes"].at(0);
  // The confidence is checked by a lower bound, then set to 1, so that the category and the four
  // box numbers can be compared exactly in one step.
  EXPECT_GT(box[1].get<double>(), 0.9);
  box[1] = 1;
  EXPECT_EQ(box, json::parse("[2, 1, 0.25, 0.125, 0.375, 0.375]"));
  EXPECT_EQ(by_path["cam1/a.jpg"]["boxes"].size(), 1u);
  // An image with nothing found has an empty array, the same as a reader would loop over, and not
  // null.
  EXPECT_EQ(by_path["b.jpg"]["boxes"], json::array());
  EXPECT_EQ(by_path["c.jpg"]["failed"], true);
  EXPECT_TRUE(by_path["c.jpg"]["error"].is_string());
}

TEST_F(DispatcherTest, ImageSetRefusesTheProcessedFolder) {
  TempDir dir, other;
  testing::write_image(dir.path() / "a.jpg", Cell::animal);
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  // The same folder reached through a link, and through a ".." that climbs back into it.
  const fs::path link = other.path() / "link";
  // The link is made in the other folder, so it does not add an entry to the processed one.
  fs::create_directory_symlink(dir.path(), link);
  // Needed for the last spelling: on disk "sub/.." leads back to the folder only if sub exists.
  fs::create_directory(dir.path() / "sub");
  // Six spellings of one folder. Comparing the texts would catch the first alone, so the paths
  // have to be resolved before they are compared.
  for (const std::string& out : {dir.str(), dir.str() + "/", dir.str() + "//.", dir.str() + "/./",
                                 link.string(), dir.str() + "/sub/.."}) {
    SCOPED_TRACE(out);
    const Answer a = call(
        "export_image_set",
        {{"outputPath", out}, {"filterCriteria", filter_default()}, {"drawCriteria", draw_all()}});
    EXPECT_FALSE(a.ok);
    // The answer carries null here; the reason is given in the box, whose title also differs from
    // the "Export Failed" of other refusals.
    EXPECT_EQ(a.value, nullptr);
    EXPECT_EQ(host.messages().back(),
              (Message{"Export Error",
                       "The export folder cannot be the same as the raw images folder."}));
  }
  // Nothing was written over the source.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(DispatcherTest, ImageSetWritesTheSelectionAndAnnouncesIt) {
  TempDir dir, out;
  testing::write_image(dir.path() / "s" / "animal.png", Cell::animal);
  testing::write_image(dir.path() / "empty.png");
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  // An output folder inside the processed folder is accepted.
  const fs::path target = dir.path() / "export";
  // The folder "export" does not exist beforehand, and neither does its subfolder s; the export
  // makes both.
  const Answer a = call("export_image_set", {{"outputPath", target.native()},
                                             {"filterCriteria", filter_default()},
                                             {"drawCriteria", draw_all()}});
  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, nullptr);
  // The copy keeps its place below the processed folder, so s/animal.png does not end up beside
  // images from elsewhere.
  EXPECT_TRUE(fs::is_regular_file(target / "s" / "animal.png"));
  EXPECT_FALSE(fs::exists(target / "empty.png"));
  // The count decides the wording: one image "was" written, in the singular.
  EXPECT_EQ(host.messages().back(),
            (Message{"Image Export Complete",
                     "The image export has completed. 1 image was written to \"" + target.native() +
                         "\"."}));
}

TEST_F(DispatcherTest, ImageSetIntoAFolderThatCannotBeCreated) {
  TempDir dir;
  testing::write_image(dir.path() / "a.png", Cell::animal);
  // A file cannot hold a folder, so creating "plain.txt/out" fails on any account, whatever its
  // rights.
  testing::write_bytes(dir.path() / "plain.txt", "a file, not a folder");
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  const Answer a =
      call("export_image_set", {{"outputPath", (dir.path() / "plain.txt" / "out").native()},
                                {"filterCriteria", filter_default()},
                                {"drawCriteria", draw_all()}});
  EXPECT_FALSE(a.ok);
  ASSERT_TRUE(a.value.is_string());
  EXPECT_EQ(host.messages().back(), (Message{"Export Failed", a.value.get<std::string>()}));
}

TEST_F(DispatcherTest, ImageSetWithACopyThatCannotBeWrittenFails) {
  TempDir dir, out;
  testing::write_image(dir.path() / "a.png", Cell::animal);
  testing::write_image(dir.path() / "b.png", Cell::animal);
  testing::write_bytes(out.path() / "victim.txt", "untouched");
  // The link has the name the copy of a.png would get. A plain write would follow it and replace
  // the contents of victim.txt.
  fs::create_symlink("victim.txt", out.path() / "a.png");
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  const Answer a = call("export_image_set", {{"outputPath", out.str()},
                                             {"filterCriteria", filter_default()},
                                             {"drawCriteria", draw_all()}});
  // One copy that cannot be written makes the whole export a failure, even though b.png has
  // nothing in its way.
  EXPECT_FALSE(a.ok);
  // Gives the number that failed out of the number selected, then the first reason with the file
  // it is about.
  const std::string text = "1 of 2 images could not be written to \"" + out.str() +
                           "\": \"a.png\" is a symbolic link, which the export does not follow";
  EXPECT_EQ(a.value, text);
  EXPECT_EQ(host.messages().back(), (Message{"Export Failed", text}));
  EXPECT_EQ(test::read_file(out.path() / "victim.txt"), "untouched");
}

TEST_F(DispatcherTest, ImageSetCompletionCountsTheImagesThatCouldNotBeRead) {
  TempDir dir, out;
  testing::write_image(dir.path() / "a.png", Cell::animal);
  testing::write_image(dir.path() / "b.png");
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  // b.png goes between the run and the export (a card pulled out).
  fs::remove(dir.path() / "b.png");
  // b.png has no subject, so it is selected only when empty images are included; with the default
  // filter its loss would not be noticed.
  json every = filter_default();
  every["empty"] = "Include";
  const Answer a =
      call("export_image_set",
           {{"outputPath", out.str()}, {"filterCriteria", every}, {"drawCriteria", draw_all()}});
  // A source that can no longer be read does not fail the export, unlike a copy that cannot be
  // written; it is counted and named in the completion box.
  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_EQ(host.messages().back(),
            (Message{"Image Export Complete",
                     "The image export has completed. 1 image was written to \"" + out.str() +
                         "\". 1 selected image could not be read: Cannot open \"" +
                         (dir.path() / "b.png").native() + "\": No such file or directory."}));
  // The image that could not be read is finished too: the count still reaches the total.
  std::vector<json> counts;
  for (const auto& [name, payload] : host.events()) {
    if (name == "export-progress") counts.push_back(payload);
  }
  // Guarantees that front and back are two different reports. How many come between them is left
  // open.
  ASSERT_GE(counts.size(), 2u);
  EXPECT_EQ(counts.front(), (json{{"current", 0}, {"total", 2}}));
  EXPECT_EQ(counts.back(), (json{{"current", 2}, {"total", 2}}));
}

// Holds a run at one of its events until released.
class Gate {
 public:
  // Called on the run's thread. It first tells the test that the event was reached, then sleeps
  // until open; the lock is released while it waits, so the other methods can go on.
  void wait_open() {
    std::unique_lock lock(mutex_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Called by the test. The condition is checked before sleeping, so it returns at once when the
  // run got there first.
  void wait_reached() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return reached_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Both flags are set once and not cleared, so a gate serves for one stop; after open, later
  // calls of wait_open pass straight through. The mutex guards both.
  bool reached_ = false, open_ = false;
};

TEST_F(DispatcherTest, ExportDuringARunSeesTheWholeEarlierRun) {
  TempDir first, second, out;
  for (const char* n : {"a1.png", "a2.png", "a3.png"}) testing::write_image(first.path() / n);
  for (const char* n : {"b1.png", "b2.png"}) testing::write_image(second.path() / n);
  ASSERT_TRUE(call("process", process_args(first.path())).ok);

  Gate gate;
  // Set only after the first run has ended, so it acts on the second run alone.
  host.on_event = [&](const json& p) {
    if (p["path"] == "b2.png") gate.wait_open();  // the second run, half done
  };
  // Started and not called: the run will block at the gate, and waiting for its answer here would
  // never end.
  auto second_run = start("process", process_args(second.path()));
  gate.wait_reached();

  const fs::path during = out.path() / "during.json";
  ASSERT_TRUE(call("export", {{"format", "json"}, {"outputPath", during.native()}}).ok);
  // Has to come before the get below, since the second run cannot finish while the gate is closed.
  gate.open();
  ASSERT_TRUE(second_run.get().ok);
  const fs::path after = out.path() / "after.json";
  ASSERT_TRUE(call("export", {{"format", "json"}, {"outputPath", after.native()}}).ok);

  auto names = [](const fs::path& file) {
    std::set<std::string> s;
    const json doc = json::parse(testing::read_file(file));
    for (const auto& img : doc["images"]) s.insert(img["file"]);
    return s;
  };
  // At this point b1.png was already done, so results stored image by image would show here in
  // place of the first run's or mixed with them.
  EXPECT_EQ(names(during), (std::set<std::string>{"a1.png", "a2.png", "a3.png"}));
  EXPECT_EQ(names(after), (std::set<std::string>{"b1.png", "b2.png"}));
}

TEST_F(DispatcherTest, OverlappingRunsEachStoreAWholeRun) {
  TempDir first, second;
  for (const char* n : {"a1.png", "a2.png", "a3.png"}) testing::write_image(first.path() / n);
  for (const char* n : {"b1.png", "b2.png"}) testing::write_image(second.path() / n);

  // The first run waits at its second image until the second run has ended: the two runs are
  // on the pool at the same time, and the first one stores last.
  Gate gate;
  host.on_event = [&](const json& p) {
    if (p["path"] == "a2.png") gate.wait_open();
  };
  // The first run starts alone, and the second begins only once the first is known to be held.
  // That fixes the order in which they end.
  auto run_a = start("process", process_args(first.path()));
  gate.wait_reached();
  // The second run sends no event for a2.png, so it passes the gate. It has to complete while the
  // first still occupies a thread.
  ASSERT_TRUE(call("process", process_args(second.path())).ok);
  App app = state.snapshot();
  EXPECT_EQ(app.path, second.str());
  EXPECT_EQ(app.results.size(), 2u);
  gate.open();
  ASSERT_TRUE(run_a.get().ok);

  // The run that ends last decides what is stored, even though it started first.
  app = state.snapshot();
  EXPECT_EQ(app.path, first.str());
  // Three results, not five or two: the first run replaces the second one's results and neither
  // adds to them nor loses its own.
  ASSERT_EQ(app.results.size(), 3u);
  for (const auto& r : app.results) EXPECT_TRUE(r.file.starts_with(first.str() + "/")) << r.file;
}

// The overview of a survey whose numbers are counted by hand (support/survey_folders.hpp).
TEST_F(DispatcherTest, RunOverviewMatchesTheHandCountedSurvey) {
  TempDir dir;
  // The numbers below hold only for the files this helper writes, so the test stops if they could
  // not be made.
  ASSERT_TRUE(veldari::test::write_survey(dir.path()));
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  const json overview = call("run_overview", json::object()).value;
  const auto row = [](const char* folder, int images, int animals, int humans, int vehicles,
                      int empty, int unreadable) {
    return json{{"folder", folder},        {"images", images},     {"animals", animals},
                {"humans", humans},        {"vehicles", vehicles}, {"empty", empty},
                {"unreadable", unreadable}};
  };
  // The images add up to 1 + 5 + 3 + 1 = 10, and each row adds up too: cam1 has 3 animals, 1 empty
  // and 1 unreadable. Images directly in the processed folder are listed under ".", and a name
  // with quotes and a comma comes through unchanged.
  EXPECT_EQ(
      overview["folders"],
      json::array({row(".", 1, 0, 1, 0, 0, 0), row("cam1", 5, 3, 0, 0, 1, 1),
                   row("cam2/night", 3, 0, 0, 2, 1, 0), row("site \"B\",x", 1, 0, 0, 0, 1, 0)}));
  const auto slot = [](int photos, int animals, int humans, int vehicles) {
    return json{
        {"photos", photos}, {"animals", animals}, {"humans", humans}, {"vehicles", vehicles}};
  };
  // All 24 hours are present, also those without photos, so the position in the array is the hour.
  json hours = json::array();
  for (int h = 0; h < 24; ++h) hours.push_back(slot(0, 0, 0, 0));
  hours[6] = slot(2, 1, 1, 0);
  hours[22] = slot(1, 1, 0, 0);
  EXPECT_EQ(overview["hours"], hours);
  // The same three photos as in the hours, now split by day: two on the first and one on the
  // second.
  json first = slot(2, 1, 1, 0), second = slot(1, 1, 0, 0);
  first["date"] = "2024-06-01";
  second["date"] = "2024-06-02";
  EXPECT_EQ(overview["dates"], json::array({first, second}));
  // 3 dated and 6 undated photos make 9, one less than the 10 images: the unreadable file is in
  // neither. The animals, 2 dated and 1 undated, match the 3 in the folder rows.
  EXPECT_EQ(overview["undated"], slot(6, 1, 0, 2));
}

// The count the image-set card shows is what the export then copies.
TEST_F(DispatcherTest, ImageSetCountIsWhatTheExportCopies) {
  TempDir dir;
  ASSERT_TRUE(veldari::test::write_survey(dir.path()));
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  // The second case selects 3 photos with animals, 3 empty ones and the unreadable one, 7 in all,
  // of which 6 can be copied. The third selects 1 human and 2 vehicles.
  const struct {
    json filter;
    int selected;
    int copies;  // the photo that is no image is selected as empty and cannot be copied
  } cases[] = {
      {filter_default(), 3, 3},  // photos with animals
      {{{"animals", "Include"},
        {"humans", "Intersect"},
        {"vehicles", "Intersect"},
        {"empty", "Include"}},
       7,
       6},
      {{{"animals", "Intersect"},
        {"humans", "Include"},
        {"vehicles", "Include"},
        {"empty", "Intersect"}},
       3,
       3},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    // The total stays at 10 in every case, although the copies of the earlier cases lie inside the
    // processed folder: the count comes from the run's results, not from the disk.
    EXPECT_EQ(call("image_set_count", {{"filterCriteria", c.filter}}).value,
              (json{{"selected", c.selected}, {"total", 10}}));
    // A new folder for each case, so that copies made for one filter are not counted for the next.
    const fs::path out = dir.path() / ("out" + std::to_string(n++));
    call(
        "export_image_set",
        {{"outputPath", out.native()}, {"filterCriteria", c.filter}, {"drawCriteria", draw_all()}});
    int copies = 0;
    // Folders are visited as well and add 0, so the sum is the number of files at any depth.
    for (const auto& e : fs::recursive_directory_iterator(out)) copies += e.is_regular_file();
    EXPECT_EQ(copies, c.copies);
  }
  const Answer refused = call("image_set_count", json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "invalid args `filterCriteria` for command `image_set_count`: missing field");
}

// Cancel while the image set is written: the images not yet started are left, the copies made
// stay whole, and the box says how many were written.
TEST_F(DispatcherTest, CancelStopsTheImageSetExport) {
  TempDir dir;
  for (int i = 0; i < 6; ++i)
    testing::write_image(dir.path() / ("img" + std::to_string(i) + ".png"), Cell::animal);
  ASSERT_TRUE(call("process", process_args(dir.path())).ok);
  // Cancelled as soon as the export has said how many it will write, before any is done.
  host.on_event = [this](const json& payload) {
    // Picks the export's first count. A payload with "percent" is a different report, and contains
    // is asked first because "current" is not in every payload.
    if (payload.contains("current") && !payload.contains("percent") && payload["current"] == 0) {
      // Sent from inside the event, so the request is in place before the export goes on. The
      // answer to the cancel itself is not needed.
      dispatcher.dispatch("cancel_export", json::object(), [](bool, json) {});
    }
  };
  const fs::path out = dir.path() / "out";
  const Answer a = call("export_image_set", {{"outputPath", out.native()},
                                             {"filterCriteria", filter_default()},
                                             {"drawCriteria", draw_all()}});
  // Removed before the second export, which would otherwise be cancelled in the same way.
  host.on_event = nullptr;
  EXPECT_FALSE(a.ok);
  ASSERT_FALSE(host.messages().empty());
  EXPECT_EQ(host.messages().back().title, "Image Export Stopped");
  // Looks for the start of the text alone, because the number of images written can differ from
  // one time to the next.
  EXPECT_NE(host.messages().back().text.find("The image export was stopped:"), std::string::npos)
      << host.messages().back().text;
  std::size_t copies = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    EXPECT_EQ(e.path().extension(), ".png") << e.path();  // no temporary file left behind
    ++copies;
  }
  // Images already in hand may still be finished, so the test asks for fewer than six and not for
  // none.
  EXPECT_LT(copies, 6u);
  // The next export is not stopped by the earlier Cancel.
  EXPECT_TRUE(call("export_image_set", {{"outputPath", (dir.path() / "again").native()},
                                        {"filterCriteria", filter_default()},
                                        {"drawCriteria", draw_all()}})
                  .ok);
}

}  // namespace
}  // namespace veldari::main
