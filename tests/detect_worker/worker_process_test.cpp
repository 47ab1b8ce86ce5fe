// A detector in a worker process: what it detects (its blobs over the socket or from shared
// memory alike), how its start fails, and how a worker that is killed, or whose starting thread
// ends, is lost with a reason instead of hanging the run, leaving nothing behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "detect_worker/worker_process.hpp"
#include "megadetector/detector.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/input.hpp"
#include "support/files.hpp"
#include "support/grid_images.hpp"
#include "support/temp_dir.hpp"

namespace veldari::detect_worker {
namespace {

namespace y = opencv_yolov5;
using test::Cell;
using test::TempDir;

const cv::Size INPUT(1280, 1280);

Hello hello_for(const std::string& model) {
  return Hello{model,
               y::DetectSettings{.minimum_confidence = 0.1f,
                                 .overlap_threshold = 0.45f,
                                 .scoring = y::Scoring::objectness,
                                 .threads = 1},
               {}};
}

std::string grid() { return test::fixture("grid.onnx").native(); }

cv::Mat blob_of(const std::filesystem::path& image) {
  auto decoded = y::read_image(image.native());
  EXPECT_TRUE(decoded);
  cv::Mat blob;
  y::BlobMaker().make(*decoded, INPUT, blob, y::Scoring::objectness);
  return blob;
}

TEST(WorkerProcess, RunsTheEngineTheRunAsksFor) {
  // The family model runs on the oneDNN engine; a worker asked for it detects bit for bit what
  // the same engine detects in this process (and so differs from OpenCV only by rounding).
  const std::string family = test::fixture("family.onnx").native();
  Hello hello = hello_for(family);
  hello.settings.engine = y::Engine::onednn;
  hello.settings.threads = 2;
  auto worker = WorkerProcess::start(VELDARI_WORKER_EXE, hello, INPUT);
  ASSERT_TRUE(worker) << worker.error().message;
  auto here = megadetector::load_detector(family, hello.settings);
  ASSERT_TRUE(here && here->engine == y::Engine::onednn);
  cv::Mat image(480, 640, CV_8UC3);
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat blob;
  y::BlobMaker().make(image, INPUT, blob, y::Scoring::objectness);
  const auto there = (*worker)->detect(blob, "x.jpg", cv::Size(640, 480));
  const auto local = here->detector->detect(blob, "x.jpg", cv::Size(640, 480));
  ASSERT_TRUE(there && local);
  // OpenMP's threads in the worker wait asleep, as the worker's environment asks, unless the
  // run's environment chose a policy itself.
  std::string env = test::read_proc_file("/proc/" + std::to_string((*worker)->pid()) + "/environ");
  std::replace(env.begin(), env.end(), '\0', '\n');
  env.insert(0, "\n");
  const char* own = std::getenv("OMP_WAIT_POLICY");
  EXPECT_NE(env.find("\nOMP_WAIT_POLICY=" + std::string(own != nullptr ? own : "passive") + "\n"),
            std::string::npos);
  ASSERT_FALSE(local->detections.empty());
  ASSERT_EQ(there->detections.size(), local->detections.size());
  for (std::size_t i = 0; i < local->detections.size(); ++i) {
    EXPECT_EQ(std::memcmp(&there->detections[i], &local->detections[i], sizeof(y::YoloDetection)),
              0);
  }
}

TEST(WorkerProcess, DetectsWhatTheNetworkOfThisProcessDetects) {
  TempDir dir;
  auto worker = WorkerProcess::start(VELDARI_WORKER_EXE, hello_for(grid()), INPUT);
  ASSERT_TRUE(worker) << worker.error().message;
  y::NetworkDetector here(megadetector::load_network(grid()).value(), hello_for(grid()).settings);
  for (Cell cell : {Cell::animal, Cell::human, Cell::vehicle, Cell::none}) {
    const auto image = dir.path() / ("cell" + std::to_string(static_cast<int>(cell)) + ".png");
    test::write_image(image, cell);
    const cv::Mat blob = blob_of(image);
    const auto there = (*worker)->detect(blob, image.native(), cv::Size(640, 480));
    const auto local = here.detect(blob, image.native(), cv::Size(640, 480));
    ASSERT_TRUE(there && local);
    ASSERT_EQ(there->detections.size(), local->detections.size());
    for (std::size_t i = 0; i < local->detections.size(); ++i) {
      EXPECT_EQ(std::memcmp(&there->detections[i], &local->detections[i], sizeof(y::YoloDetection)),
                0);
    }
    EXPECT_EQ(there->file, image.native());
    EXPECT_EQ(there->image_width, 640);
  }
  // A failing forward pass is that image's failure, as in this process; the worker goes on.
  const int small_dims[] = {1, 3, 1280, 1280};
  cv::Mat wrong(4, small_dims, CV_32F, cv::Scalar(0));
  wrong = wrong.reshape(1, {1, 3, 640, 2560});
  const auto failed = (*worker)->detect(wrong, "/p/x.jpg", cv::Size(1, 1));
  EXPECT_FALSE(failed);
  EXPECT_FALSE((*worker)->lost()) << "a refused blob does not lose the worker";
}

TEST(WorkerProcess, StartFailuresSayWhatHappened) {
  TempDir dir;
  test::write_bytes(dir.path() / "not.onnx", "not a network");
  struct Case {
    std::string program, model;
    std::string starts, ends;  // what the message starts and ends with
  };
  const std::string not_model = (dir.path() / "not.onnx").native();
  const Case cases[] = {
      {"/nonexistent/veldari-detect-worker", grid(),
       "Cannot start the detector process /nonexistent/veldari-detect-worker: No such file or "
       "directory",
       ""},
      // A program that is no worker ends at once.
      {"/bin/true", grid(), "The detector process ",
       " exited with status 0 while it loaded the model"},
      {VELDARI_WORKER_EXE, "/nonexistent/m.onnx",
       "Cannot load the model /nonexistent/m.onnx: Model file not found: /nonexistent/m.onnx", ""},
      {VELDARI_WORKER_EXE, not_model, "Cannot load the model " + not_model + ": OpenCV", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.model);
    auto worker = WorkerProcess::start(c.program, hello_for(c.model), INPUT);
    ASSERT_FALSE(worker);
    const std::string& message = worker.error().message;
    EXPECT_TRUE(message.starts_with(c.starts)) << message;
    EXPECT_TRUE(message.ends_with(c.ends)) << message;
    if (c.ends.empty() && c.starts.find("OpenCV") == std::string::npos) {
      EXPECT_EQ(message, c.starts);
    }
  }
}

TEST(WorkerProcess, AKilledWorkerIsLostAndSaysHow) {
  TempDir dir;
  test::write_image(dir.path() / "a.png", Cell::animal);
  const cv::Mat blob = blob_of(dir.path() / "a.png");
  auto worker = WorkerProcess::start(VELDARI_WORKER_EXE, hello_for(grid()), INPUT);
  ASSERT_TRUE(worker) << worker.error().message;
  // Interrupts are the run's to handle: the worker carries on.
  ASSERT_EQ(::kill((*worker)->pid(), SIGINT), 0);
  ASSERT_EQ(::kill((*worker)->pid(), SIGTERM), 0);
  ASSERT_TRUE((*worker)->detect(blob, "/p/a.png", cv::Size(640, 480)));
  // When memory runs out the kernel is to end a worker, not the run.
  const auto score = [](const std::string& pid) {
    return std::stoi(veldari::test::read_proc_file("/proc/" + pid + "/oom_score_adj"));
  };
  EXPECT_GT(score(std::to_string((*worker)->pid())), score("self"));

  // A SIGKILL from elsewhere: the out-of-memory killer's way.
  ASSERT_EQ(::kill((*worker)->pid(), SIGKILL), 0);
  const auto failed = (*worker)->detect(blob, "/p/a.png", cv::Size(640, 480));
  ASSERT_FALSE(failed);
  const std::string expected = "The detector process " + std::to_string((*worker)->pid()) +
                               " was killed by signal 9 (Killed), most likely by the kernel for "
                               "want of memory, while it detected /p/a.png";
  EXPECT_EQ(failed.error().message, expected);
  ASSERT_TRUE((*worker)->lost());
  EXPECT_EQ((*worker)->lost()->message, expected);
  // Once lost, it answers at once with the same reason.
  EXPECT_EQ((*worker)->detect(blob, "/p/b.png", cv::Size(1, 1)).error().message, expected);
}

// The state letter of process `pid` ('Z' for a zombie), or 0 when there is no such process.
char process_state(pid_t pid) {
  const std::string stat = veldari::test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// This process's children that have not ended (zombies left out).
std::vector<pid_t> running_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_proc_file(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// The lines of /proc/PID/maps (PID "self" for this process) that map the blobs' memory file.
std::vector<std::string> ring_mappings(const std::string& pid) {
  std::istringstream maps(test::read_proc_file("/proc/" + pid + "/maps"));
  std::vector<std::string> out;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("memfd:veldari-blobs") != std::string::npos) out.push_back(line);
  }
  return out;
}

// This process's open descriptors, and how many of them are the blobs' memory file.
std::pair<int, int> open_descriptors() {
  int all = 0, rings = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++all;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.native().find("memfd:veldari-blobs") != std::string::npos) ++rings;
  }
  return {all, rings};
}

TEST(WorkerProcess, BlobsFromSharedMemoryGiveWhatTheSocketGives) {
  TempDir dir;
  auto ring = BlobRing::make(2, INPUT).value();
  // Each engine reads the slot's read-only memory (a write to it would end the worker).
  const std::pair<std::string, y::Engine> engines[] = {
      {grid(), y::Engine::opencv}, {test::fixture("family.onnx").native(), y::Engine::onednn}};
  for (const auto& [model, engine] : engines) {
    SCOPED_TRACE(model);
    Hello hello = hello_for(model);
    hello.settings.engine = engine;
    auto shared = WorkerProcess::start(VELDARI_WORKER_EXE, hello, INPUT, {}, {}, ring);
    ASSERT_TRUE(shared) << shared.error().message;
    auto socket = WorkerProcess::start(VELDARI_WORKER_EXE, hello, INPUT);
    ASSERT_TRUE(socket) << socket.error().message;
    // The worker maps the memory once, and only to read it.
    const auto mapped = ring_mappings(std::to_string((*shared)->pid()));
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_NE(mapped[0].find(" r--s "), std::string::npos) << mapped[0];
    EXPECT_TRUE(ring_mappings(std::to_string((*socket)->pid())).empty());

    std::uint32_t slot = 0;
    for (Cell cell : {Cell::animal, Cell::human, Cell::vehicle, Cell::none, Cell::animal}) {
      const auto image = dir.path() / ("cell" + std::to_string(static_cast<int>(cell)) + ".png");
      test::write_image(image, cell);
      cv::Mat in_ring = ring->blob(slot);
      y::BlobMaker().make(y::read_image(image.native()).value(), INPUT, in_ring);
      ASSERT_EQ(ring->slot_of(in_ring), slot) << "made where it was";
      const cv::Mat own = in_ring.clone();
      const auto there = (*shared)->detect(in_ring, image.native(), cv::Size(640, 480));
      const auto over_socket = (*socket)->detect(own, image.native(), cv::Size(640, 480));
      // A blob outside the ring still crosses the socket of a worker that has one.
      const auto outside = (*shared)->detect(own, image.native(), cv::Size(640, 480));
      ASSERT_TRUE(there && over_socket && outside);
      for (const auto* other : {&*over_socket, &*outside}) {
        ASSERT_EQ(there->detections.size(), other->detections.size());
        for (std::size_t i = 0; i < there->detections.size(); ++i) {
          EXPECT_EQ(
              std::memcmp(&there->detections[i], &other->detections[i], sizeof(y::YoloDetection)),
              0);
        }
        EXPECT_EQ(there->file, other->file);
      }
      slot = 1 - slot;
    }
    EXPECT_FALSE((*shared)->lost());
  }
}

TEST(WorkerProcess, AKilledWorkerOfSharedMemoryLeavesNothingBehind) {
  const auto before = open_descriptors();
  ASSERT_EQ(before.second, 0);
  TempDir dir;
  test::write_image(dir.path() / "a.png", Cell::animal);
  {
    auto ring = BlobRing::make(3, INPUT).value();
    cv::Mat in_ring = ring->blob(1);
    y::BlobMaker().make(y::read_image((dir.path() / "a.png").native()).value(), INPUT, in_ring);
    auto worker = WorkerProcess::start(VELDARI_WORKER_EXE, hello_for(grid()), INPUT, {}, {}, ring);
    ASSERT_TRUE(worker) << worker.error().message;
    const pid_t pid = (*worker)->pid();
    ASSERT_TRUE((*worker)->detect(in_ring, "/p/a.png", cv::Size(640, 480)));
    EXPECT_EQ(open_descriptors().second, 1) << "one descriptor for the run, whatever its workers";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_FALSE((*worker)->detect(in_ring, "/p/a.png", cv::Size(640, 480)));
    ASSERT_TRUE((*worker)->lost());
    worker->reset();
    EXPECT_EQ(process_state(pid), 0) << "reaped";
  }
  EXPECT_TRUE(ring_mappings("self").empty());
  EXPECT_EQ(open_descriptors(), before);
}

TEST(WorkerProcess, EndsWithItsConnectionOrWithTheThreadThatStartedIt) {
  pid_t pid = 0;
  {
    auto worker = WorkerProcess::start(VELDARI_WORKER_EXE, hello_for(grid()), INPUT);
    ASSERT_TRUE(worker);
    pid = (*worker)->pid();
  }
  // Reaped by the destructor: no such process any more.
  EXPECT_EQ(process_state(pid), 0);

  // A worker outliving its starting thread would outlive a killed run too.
  std::unique_ptr<WorkerProcess> orphan;
  std::thread([&] {
    auto worker = WorkerProcess::start(VELDARI_WORKER_EXE, hello_for(grid()), INPUT);
    ASSERT_TRUE(worker);
    orphan = std::move(*worker);
  }).join();
  ASSERT_TRUE(orphan);
  // The kernel signals it as the thread ends; wait until it has died.
  for (int i = 0; i < 500 && process_state(orphan->pid()) != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(process_state(orphan->pid()), 'Z');
  TempDir dir;
  test::write_image(dir.path() / "a.png", Cell::animal);
  const auto after = orphan->detect(blob_of(dir.path() / "a.png"), "/p/a.png", cv::Size(1, 1));
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message.find("was killed by signal 9"), std::string::npos)
      << after.error().message;
}

// Runs `call` on a thread of its own and waits up to `limit` for it. When it has not returned
// by then the test fails, and `unblock` (which kills the stalled worker) lets it return.
template <class Call, class Unblock>
void returns_within(std::chrono::seconds limit, Call call, Unblock unblock) {
  std::atomic<bool> returned = false;
  std::thread t([&] {
    call();
    returned = true;
  });
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!returned && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!returned) {
    ADD_FAILURE() << "still waiting for a stalled worker after " << limit.count() << " s";
    unblock();
  }
  t.join();
}

// The worker program behind a script that stops itself first: a worker stalled the moment it
// appears.
std::filesystem::path stopping_program(const TempDir& dir) {
  const auto script = dir.path() / "stopped-worker";
  test::write_bytes(
      script, std::string("#!/bin/sh\nkill -STOP $$\nexec ") + VELDARI_WORKER_EXE + " \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

const WorkerDeadlines SHORT{
    .load = std::chrono::seconds(2), .pass_floor = std::chrono::seconds(1), .pass_multiple = 10};

TEST(WorkerProcess, AStalledWorkerIsLostAtItsDeadlineAndKilled) {
  TempDir dir;
  test::write_image(dir.path() / "a.png", Cell::animal);
  const cv::Mat blob = blob_of(dir.path() / "a.png");
  pid_t stalled = 0;
  const auto kill_stalled = [&] {
    if (stalled > 0) ::kill(stalled, SIGKILL);
  };

  // Stopped before it could load: the start fails at the load deadline.
  returns_within(
      std::chrono::seconds(30),
      [&] {
        auto worker = WorkerProcess::start(stopping_program(dir), hello_for(grid()), INPUT, SHORT);
        ASSERT_FALSE(worker);
        EXPECT_TRUE(worker.error().message.starts_with("The detector process "));
        EXPECT_TRUE(worker.error().message.ends_with(
            " did not answer within 2 s while it loaded the model, and was killed"))
            << worker.error().message;
      },
      [&] {
        for (pid_t child : running_children()) ::kill(child, SIGKILL);
      });
  EXPECT_TRUE(running_children().empty()) << "the stalled worker is killed and reaped";

  // Stopped between two images: the next one fails at the pass deadline, the worker is lost.
  auto worker = WorkerProcess::start(VELDARI_WORKER_EXE, hello_for(grid()), INPUT, SHORT);
  ASSERT_TRUE(worker) << worker.error().message;
  ASSERT_TRUE((*worker)->detect(blob, "/p/a.png", cv::Size(640, 480)));
  stalled = (*worker)->pid();
  ASSERT_EQ(::kill(stalled, SIGSTOP), 0);
  returns_within(
      std::chrono::seconds(30),
      [&] {
        const auto failed = (*worker)->detect(blob, "/p/b.png", cv::Size(640, 480));
        ASSERT_FALSE(failed);
        // The limit is ten times the slowest exchange so far, at least the floor of 1 s.
        const std::string& message = failed.error().message;
        EXPECT_TRUE(message.starts_with("The detector process " + std::to_string(stalled) +
                                        " did not answer within "))
            << message;
        EXPECT_TRUE(message.ends_with(" s while it detected /p/b.png, and was killed")) << message;
        ASSERT_TRUE((*worker)->lost());
      },
      kill_stalled);
  EXPECT_EQ(process_state(stalled), 0) << "killed and reaped";

  // Stopped and then let go: the destructor does not wait for it for ever.
  worker = WorkerProcess::start(VELDARI_WORKER_EXE, hello_for(grid()), INPUT, SHORT);
  ASSERT_TRUE(worker) << worker.error().message;
  stalled = (*worker)->pid();
  ASSERT_EQ(::kill(stalled, SIGSTOP), 0);
  returns_within(
      std::chrono::seconds(30), [&] { worker->reset(); }, kill_stalled);
  EXPECT_EQ(process_state(stalled), 0);
}

TEST(WorkerProcess, AStopRequestEndsAStartAndAnExchangeAtOnce) {
  TempDir dir;
  test::write_image(dir.path() / "a.png", Cell::animal);
  const cv::Mat blob = blob_of(dir.path() / "a.png");
  const WorkerDeadlines minutes{};  // the defaults: only the stop can end the waits below
  const auto kill_children = [] {
    for (pid_t child : running_children()) ::kill(child, SIGKILL);
  };
  // Stops the run's detectors a moment after `call` began waiting.
  const auto stopped_during = [&](std::stop_source& stop, auto call) {
    returns_within(
        std::chrono::seconds(30),
        [&] {
          std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stop.request_stop();
          });
          call();
          stopper.join();
        },
        kill_children);
    EXPECT_TRUE(running_children().empty());
  };

  std::stop_source while_loading;
  stopped_during(while_loading, [&] {
    auto worker = WorkerProcess::start(stopping_program(dir), hello_for(grid()), INPUT, minutes,
                                       while_loading.get_token());
    ASSERT_FALSE(worker);
    EXPECT_TRUE(
        worker.error().message.ends_with(" was ended while it loaded the model: the run is ending"))
        << worker.error().message;
  });

  std::stop_source while_detecting;
  auto worker = WorkerProcess::start(VELDARI_WORKER_EXE, hello_for(grid()), INPUT, minutes,
                                     while_detecting.get_token());
  ASSERT_TRUE(worker) << worker.error().message;
  ASSERT_EQ(::kill((*worker)->pid(), SIGSTOP), 0);
  stopped_during(while_detecting, [&] {
    const auto failed = (*worker)->detect(blob, "/p/a.png", cv::Size(640, 480));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "The detector process " + std::to_string((*worker)->pid()) +
                                          " was ended while it detected /p/a.png: the run is "
                                          "ending");
  });
}

TEST(WorkerProgram, RefusesToRunByHand) {
  TempDir dir;
  const std::string err = (dir.path() / "err").native();
  for (const std::string args : {"", " --parent 1", " --parent x"}) {
    const std::string command = std::string(VELDARI_WORKER_EXE) + args + " </dev/null 2>" + err;
    const int raw = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 2) << args;
    EXPECT_NE(test::read_file(err).find("it is not run by hand"), std::string::npos);
  }
}

}  // namespace
}  // namespace veldari::detect_worker
