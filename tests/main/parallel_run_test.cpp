// Runs with several detectors at once: the same records, files, lines and events as one
// detector going through the images one after another, and checkpoints and stops with
// images in flight.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fake_host.hpp"
#include "main/commands.hpp"
#include "main/process_run.hpp"
#include "main/run_records.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "opencv_yolov5/helpers.hpp"
#include "test_support.hpp"
#include "util/diagnostics.hpp"
#include "util/paths.hpp"

namespace veldari::main {
namespace {

using namespace std::chrono_literals;
using engine::WorkerKind;
using nlohmann::json;
using testing::Cell;
using testing::FakeHost;
using testing::TempDir;
namespace fs = std::filesystem;
namespace y = opencv_yolov5;

EtaEstimator::Now stepping_clock(EtaEstimator::Clock::duration step) {
  auto t = std::make_shared<EtaEstimator::Clock::time_point>();
  return [t, step] { return *t += step; };
}

// A folder that gives every worker something different: images of several sizes and kinds,
// in sub-folders, a corrupt file and an empty one.
std::vector<std::string> mixed_folder(const fs::path& root) {
  const Cell cells[] = {Cell::animal, Cell::none, Cell::human, Cell::vehicle};
  for (int i = 0; i < 14; ++i) {
    const fs::path sub = i % 3 == 0 ? root : root / (i % 3 == 1 ? "cam1" : "cam2/night");
    const std::string ext = i % 2 ? ".png" : ".jpg";
    testing::write_image(sub / ("img_" + std::to_string(i) + ext), cells[i % 4]);
  }
  for (auto [w, h] : {std::pair{2000, 1500}, std::pair{333, 777}}) {
    cv::Mat img(h, w, CV_8UC3);
    cv::randu(img, cv::Scalar::all(0), cv::Scalar::all(256));
    cv::imwrite((root / ("noise_" + std::to_string(w) + ".jpg")).native(), img);
  }
  testing::write_bytes(root / "cam1" / "broken.jpg", "not a jpeg");
  testing::write_bytes(root / "cam2" / "empty.png", "");
  std::vector<std::string> out;
  const auto found = y::enumerate_images(root, true);
  for (const auto& p : found.value()) out.push_back(p.native());
  return out;
}

y::Engine test_engine() {
  return testing::test_on_onednn() ? y::Engine::onednn : y::Engine::opencv;
}

// What one detector gives, image after image: the records and the diagnostic lines. On OpenCV
// the model's own detect, called directly; on oneDNN, which has no such call, a run of one
// detector in this process, which every other arrangement must match.
std::pair<std::vector<structures::VeldariImageDetections>, std::string> one_by_one(
    const std::vector<std::string>& images, float threshold, const std::string& folder) {
  std::ostringstream lines;
  std::ostream* previous = util::diagnostics();
  util::set_diagnostics(&lines);
  std::vector<structures::VeldariImageDetections> records;
  if (testing::test_on_onednn()) {
    FakeHost host;
    host.resources[MODEL_RESOURCE] = testing::grid_model();
    RunRequest r;
    r.path = folder;
    r.confidence_threshold = threshold;
    r.workers = 1;
    r.threads = 1;
    r.worker_kind = WorkerKind::thread;
    r.engine = y::Engine::onednn;
    AppState state;
    EXPECT_TRUE(run_processing(r, host, state, {}));
    for (const auto& [name, payload] : host.events()) {
      EXPECT_NE(name, "run-warning") << payload.dump();  // no fallback to OpenCV
    }
    records = state.snapshot().results;
  } else {
    auto model = megadetector::load_model(testing::grid_model().native()).value();
    for (const auto& image : images) {
      auto found = model.detect(image, threshold, NMS_THRESHOLD);
      records.push_back(found ? from_yolo(std::move(*found))
                              : failed_record(image, found.error(), cv::Size()));
    }
  }
  util::set_diagnostics(previous);
  std::string said = lines.str();
  // The run's own first line is not the detector's.
  const std::string run_line = "Running with Confidence Threshold 0.1\n";
  if (said.starts_with(run_line)) said.erase(0, run_line.size());
  EXPECT_EQ(records.size(), images.size());
  return {std::move(records), said};
}

std::string exported(const AppState& state, const char* format, const fs::path& file) {
  FakeHost host;
  EXPECT_TRUE(run_export(host, state, format, file.native()));
  return testing::read_file(file);
}

class ParallelRun : public ::testing::Test {
 protected:
  void SetUp() override {
    host.resources[MODEL_RESOURCE] = testing::grid_model();
    previous = util::diagnostics();
    util::set_diagnostics(&lines);
  }
  void TearDown() override { util::set_diagnostics(previous); }

  RunRequest request(int workers, int threads, WorkerKind kind = WorkerKind::process) const {
    RunRequest r;
    r.path = dir.str();
    r.confidence_threshold = 0.1f;
    r.workers = workers;
    r.threads = threads;
    r.worker_kind = kind;
    r.engine = test_engine();  // with the grid model it runs: no fallback warning
    return r;
  }

  TempDir dir;
  FakeHost host;
  std::ostringstream lines;
  std::ostream* previous = nullptr;
};

TEST_F(ParallelRun, SameFilesLinesAndEventsAsOneDetectorImageAfterImage) {
  const auto images = mixed_folder(dir.path());
  ASSERT_EQ(images.size(), 18u);
  auto [expected, expected_lines] = one_by_one(images, 0.1f, dir.str());
  AppState reference;
  reference.store(dir.str(), expected);
  const std::string csv = exported(reference, "csv", dir.path() / "ref.csv");
  const std::string json_text = exported(reference, "json", dir.path() / "ref.json");
  ASSERT_NE(csv.find("broken.jpg"), std::string::npos);

  std::vector<json> first_events;
  struct Case {
    int workers, threads;
    WorkerKind kind;
  };
  for (const Case c : {Case{1, 1, WorkerKind::process}, Case{3, 1, WorkerKind::process},
                       Case{5, 2, WorkerKind::process}, Case{24, 1, WorkerKind::process},
                       Case{3, 1, WorkerKind::thread}, Case{5, 2, WorkerKind::thread}}) {
    SCOPED_TRACE(::testing::Message() << c.workers << " workers x " << c.threads << " threads, "
                                      << (c.kind == WorkerKind::process ? "processes" : "threads"));
    FakeHost h;
    h.resources = host.resources;
    AppState state;
    lines.str("");
    ASSERT_TRUE(run_processing(request(c.workers, c.threads, c.kind), h, state, {},
                               stepping_clock(1500ms)));
    for (const auto& [name, payload] : h.events()) {
      EXPECT_NE(name, "run-warning") << payload.dump();
    }
    EXPECT_EQ(exported(state, "csv", dir.path() / "run.csv"), csv);
    EXPECT_EQ(exported(state, "json", dir.path() / "run.json"), json_text);
    EXPECT_EQ(lines.str(), "Running with Confidence Threshold 0.1\n" + expected_lines);

    // One event per image in listing order, then the final one; the same for every choice.
    const auto events = h.progress();
    ASSERT_EQ(events.size(), images.size() + 2);
    for (std::size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(events[i + 1]["current"], i);
      EXPECT_EQ(events[i + 1]["path"], util::event_path(images[i], dir.str()));
    }
    if (first_events.empty()) {
      first_events = events;
    } else {
      EXPECT_EQ(events, first_events);
    }
  }
}

TEST_F(ParallelRun, RecordsArriveInOrderAfterTheirEvents) {
  const auto images = mixed_folder(dir.path());
  // The log of what the hooks and the host saw: "e<i>" for image i's event, "r<n>" for a
  // record list of n records.
  std::vector<std::string> seen;
  host.on_event = [&](const json& p) {
    if (p["message"] == "Processing ") seen.push_back("e" + p["current"].dump());
  };
  run_hooks::RunHooks hooks;
  std::vector<std::string> record_files;
  hooks.on_record = [&](const std::vector<structures::VeldariImageDetections>& so_far) {
    seen.push_back("r" + std::to_string(so_far.size()));
    record_files.push_back(so_far.back().file);
  };
  AppState state;
  ASSERT_TRUE(run_processing(request(4, 1), host, state, hooks));
  EXPECT_EQ(record_files, images);
  std::size_t events = 0, records = 0;
  for (const auto& s : seen) {
    if (s[0] == 'e') {
      // Four workers: no image is handed twelve or more beyond the last record.
      EXPECT_LT(events, records + 12) << "handed too far ahead of the records";
      EXPECT_EQ(s, "e" + std::to_string(events++));
    } else {
      EXPECT_EQ(s, "r" + std::to_string(++records));
      EXPECT_LE(records, events) << "a record before its image's event";
    }
  }
  EXPECT_EQ(records, images.size());
}

TEST_F(ParallelRun, StopFinishesTheImagesInHandAndKeepsOnlyWholePrefixes) {
  const auto images = mixed_folder(dir.path());
  run_hooks::RunHooks hooks;
  std::size_t events = 0;
  host.on_event = [&](const json& p) {
    if (p["message"] == "Processing ") ++events;
  };
  std::vector<std::size_t> sizes;
  std::vector<structures::VeldariImageDetections> last;
  hooks.on_record = [&](const std::vector<structures::VeldariImageDetections>& so_far) {
    sizes.push_back(so_far.size());
    last = so_far;
  };
  hooks.should_stop = [&] { return events >= 7; };
  AppState state;
  auto done = run_processing(request(3, 1), host, state, hooks);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "interrupted");
  EXPECT_EQ(events, 7u);
  // Every image whose event went out has its record, in order, and nothing after it.
  ASSERT_EQ(last.size(), 7u);
  for (std::size_t i = 0; i < last.size(); ++i) EXPECT_EQ(last[i].file, images[i]);
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i], i + 1);
  EXPECT_TRUE(state.snapshot().path.empty());
}

TEST_F(ParallelRun, ReusedRecordsKeepTheirPlace) {
  const auto images = mixed_folder(dir.path());
  run_hooks::RunHooks hooks;
  hooks.previous_record =
      [&](const std::string& image) -> std::optional<structures::VeldariImageDetections> {
    const auto at = std::find(images.begin(), images.end(), image) - images.begin();
    if (at % 4 != 1) return std::nullopt;
    return structures::VeldariImageDetections::new_failed(image, "from the checkpoint");
  };
  AppState state;
  ASSERT_TRUE(run_processing(request(3, 1), host, state, hooks));
  const auto results = state.snapshot().results;
  ASSERT_EQ(results.size(), images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(results[i].file, images[i]);
    EXPECT_EQ(results[i].error == std::optional<std::string>("from the checkpoint"), i % 4 == 1)
        << i;
  }
}

// This process's children that still run (zombies left out).
std::vector<pid_t> running_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = veldari::test::read_proc_file(entry / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// Whether process `pid` waits in recv() on its standard input: a worker that has loaded its
// network and waits for an image.
bool waits_for_work(pid_t pid) {
  std::istringstream call(
      veldari::test::read_proc_file("/proc/" + std::to_string(pid) + "/syscall"));
  long number = -1;
  std::string fd;
  call >> number >> fd;
  return number == SYS_recvfrom && fd == "0x0";
}

TEST_F(ParallelRun, AWorkerProcessThatDiesHandsItsImageOnAndIsToldOnce) {
  const auto images = mixed_folder(dir.path());
  auto [expected, expected_lines] = one_by_one(images, 0.1f, dir.str());
  AppState reference;
  reference.store(dir.str(), expected);
  bool killed = false;
  host.on_event = [&](const json& p) {
    if (!p.contains("current") || p["message"] != "Processing ") return;
    if (p["current"] == 0) {
      // Both workers loaded before the first image is handed, so that each takes images.
      for (int i = 0; i < 1000; ++i) {
        const auto children = running_children();
        if (children.size() == 2 && waits_for_work(children[0]) && waits_for_work(children[1])) {
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    } else if (p["current"] == 8) {
      const auto children = running_children();
      killed = !children.empty() && ::kill(children.front(), SIGKILL) == 0;
    }
  };
  AppState state;
  const auto done = run_processing(request(3, 1), host, state, {});
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(killed) << "no worker process to kill";
  EXPECT_EQ(exported(state, "csv", dir.path() / "run.csv"),
            exported(reference, "csv", dir.path() / "ref.csv"));
  EXPECT_EQ(lines.str(), "Running with Confidence Threshold 0.1\n" + expected_lines);
  std::vector<std::string> warnings;
  for (const auto& [name, payload] : host.events()) {
    if (name == "run-warning") warnings.push_back(payload["message"]);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(
      warnings[0].starts_with("Running with fewer detectors than the 3 planned: The "
                              "detector process "))
      << warnings[0];
  EXPECT_NE(warnings[0].find("was killed by signal 9"), std::string::npos) << warnings[0];
  EXPECT_TRUE(running_children().empty());
}

// A stalled worker process (SIGSTOP, as a debugger or a job control slip leaves it) is lost at
// its deadline, killed, said once, and its image handed on; one still loading when the run has
// done every image without it is ended with the run. Either way the run ends with every record.
TEST_F(ParallelRun, AStalledWorkerProcessIsLostAtItsDeadlineAndTheRunEnds) {
  const auto images = mixed_folder(dir.path());
  auto [expected, expected_lines] = one_by_one(images, 0.1f, dir.str());
  AppState reference;
  reference.store(dir.str(), expected);
  struct Case {
    const char* when;
    std::uint64_t at;  // the progress event at which the workers are stopped
    bool all;          // every worker process, as it appears (still loading)
    std::chrono::seconds load;
    std::size_t warnings;
  };
  // Stopped as they appear, the workers are still loading when the run, with its own detector
  // alone, is done long before the load deadline: nothing to say, nothing to wait for.
  for (const Case c : {Case{"mid-run", 8, false, 3s, 1}, Case{"as they appear", 0, true, 60s, 0}}) {
    SCOPED_TRACE(c.when);
    FakeHost stalls;
    stalls.resources[MODEL_RESOURCE] = testing::grid_model();
    std::vector<pid_t> stopped;
    const std::size_t wanted = c.all ? 2 : 1;
    stalls.on_event = [&](const json& p) {
      if (!p.contains("current") || p["message"] != "Processing ") return;
      if (!c.all && p["current"] == 0) {
        // Both loaded before the first image, so that the one stopped later has images to take.
        for (int i = 0; i < 1000; ++i) {
          const auto children = running_children();
          if (children.size() == 2 && waits_for_work(children[0]) && waits_for_work(children[1])) {
            break;
          }
          std::this_thread::sleep_for(10ms);
        }
      }
      if (p["current"] != c.at) return;
      for (int i = 0; i < 1000 && stopped.size() < wanted; ++i) {
        for (pid_t child : running_children()) {
          if (stopped.size() < wanted &&
              std::find(stopped.begin(), stopped.end(), child) == stopped.end() &&
              ::kill(child, SIGSTOP) == 0) {
            stopped.push_back(child);
          }
        }
        if (stopped.size() < wanted) std::this_thread::sleep_for(1ms);
      }
    };
    RunRequest r = request(3, 1);
    r.deadlines = {.load = c.load, .pass_floor = 1s, .pass_multiple = 10};
    AppState state;
    std::atomic<bool> finished = false;
    util::Result<void> done = util::fail("did not end");
    std::thread run([&] {
      done = run_processing(r, stalls, state, {});
      finished = true;
    });
    for (int i = 0; i < 300 && !finished; ++i) std::this_thread::sleep_for(100ms);
    if (!finished) {
      ADD_FAILURE() << "the run still waits for its stalled workers after 30 s";
      for (pid_t child : stopped) ::kill(child, SIGKILL);
    }
    run.join();
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(stopped.size(), wanted) << "no worker process to stop";
    EXPECT_EQ(exported(state, "csv", dir.path() / "run.csv"),
              exported(reference, "csv", dir.path() / "ref.csv"));
    std::vector<std::string> warnings;
    for (const auto& [name, payload] : stalls.events()) {
      if (name == "run-warning") warnings.push_back(payload["message"]);
    }
    ASSERT_EQ(warnings.size(), c.warnings);
    if (c.warnings > 0) {
      EXPECT_NE(warnings[0].find(" did not answer within "), std::string::npos) << warnings[0];
    }
    EXPECT_TRUE(running_children().empty()) << "stalled workers are killed and reaped";
  }
}

}  // namespace
}  // namespace veldari::main
