#pragma once
// A detector in a worker process of its own: the run's side.
//
// OpenCV 4.6 runs only one parallel loop per process at a time, so several detectors of one
// process cannot each use several processors; detectors in separate processes can. The worker
// is this build's veldari-detect-worker, started with its end of a socket as standard input and
// standard output going nowhere (see protocol.hpp for what they say).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "detect_worker/blob_ring.hpp"
#include "detect_worker/deadlines.hpp"
#include "detect_worker/protocol.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "util/error.hpp"

namespace veldari::detect_worker {

class WorkerProcess final : public opencv_yolov5::BlobDetector {
 public:
  // Starts `executable`, has it load the network `hello` names and waits until it is ready. The
  // worker's load failure is returned as the worker gave it; a worker that cannot be started,
  // that ends while loading or does not answer by the load deadline (it is killed then), or
  // whose network takes another input size than `input_size`, fails with a text that says so.
  // A stop requested through `stop` ends the start and any later exchange at once (the run is
  // ending). The worker ends when the thread that started it ends, so start it on the thread
  // that keeps it. With `ring` (for blobs of `input_size`) the worker maps it, and a blob in one
  // of its slots is handed as the slot's number; any other blob crosses the socket.
  static util::Result<std::unique_ptr<WorkerProcess>> start(
      const std::filesystem::path& executable, const Hello& hello, cv::Size input_size,
      const WorkerDeadlines& deadlines = {}, std::stop_token stop = {},
      std::shared_ptr<const BlobRing> ring = nullptr);
  // Closes the connection, which ends the worker, and waits a moment for it; a worker that
  // does not end then (stopped, stuck) is killed. Never waits for long.
  ~WorkerProcess() override;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // A worker that does not answer by the image's deadline (WorkerDeadlines) is killed and lost.
  util::Result<opencv_yolov5::YoloImageDetections> detect(const cv::Mat& blob,
                                                          const std::string& image_path,
                                                          cv::Size image_size) override;
  std::optional<util::Error> lost() const override { return lost_; }

  pid_t pid() const { return pid_; }

 private:
  using Clock = std::chrono::steady_clock;
  WorkerProcess(pid_t pid, int fd, cv::Size input_size, const WorkerDeadlines& deadlines);
  // Ends the connection and the process (killing it when `kill` is set) and says how it ended.
  std::string end_process(bool kill);
  // Loses the worker after an exchange `what` ("while it loaded the model") failed with
  // `failure` (none: the worker closed the connection): late, stopped or broken.
  util::Error lose(const std::string& what, const Deadline& deadline,
                   std::chrono::milliseconds allowed, const std::optional<util::Error>& failure);

  // Shuts the connection down when the run asks its detectors to stop, which wakes any wait.
  struct ShutDown {
    int fd;
    void operator()() const;
  };

  pid_t pid_;
  int fd_;
  cv::Size input_size_;
  WorkerDeadlines deadlines_;
  std::optional<Clock::duration> slowest_;  // the slowest image answered so far
  std::stop_token stop_;
  std::unique_ptr<std::stop_callback<ShutDown>> on_stop_;
  std::shared_ptr<const BlobRing> ring_;  // mapped by the worker
  bool reaped_ = false;
  bool killed_here_ = false;  // SIGKILL sent by this side
  std::optional<util::Error> lost_;
};

// How a process ended, from its wait status: "exited with status 3", "was killed by signal 9
// (Killed)".
std::string ending_text(int wait_status);

}  // namespace veldari::detect_worker
