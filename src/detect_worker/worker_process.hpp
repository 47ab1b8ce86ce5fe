#pragma once
// A detector in a worker process of its own: the run's side.
//
// OpenCV 4.6 runs only one parallel loop per process at a time, so several detectors of one
// process cannot each use several processors; detectors in separate processes can. The worker
// is this build's veldari-detect-worker, started with its end of a socket as standard input and
// standard output going nowhere (see protocol.hpp for what they say).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "detect_worker/protocol.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "util/error.hpp"

namespace veldari::detect_worker {

class WorkerProcess final : public opencv_yolov5::BlobDetector {
 public:
  // Starts `executable`, has it load the network `hello` names and waits until it is ready. The
  // worker's load failure is returned as the worker gave it; a worker that cannot be started or
  // that ends while loading, or whose network takes another input size than `input_size`, fails
  // with a text that says so. The worker ends when the thread that started it ends, so start it
  // on the thread that keeps it.
  static util::Result<std::unique_ptr<WorkerProcess>> start(const std::filesystem::path& executable,
                                                            const Hello& hello,
                                                            cv::Size input_size);
  // Closes the connection, which ends the worker, and waits for it.
  ~WorkerProcess() override;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  util::Result<opencv_yolov5::YoloImageDetections> detect(const cv::Mat& blob,
                                                          const std::string& image_path,
                                                          cv::Size image_size) override;
  std::optional<util::Error> lost() const override { return lost_; }

  pid_t pid() const { return pid_; }

 private:
  WorkerProcess(pid_t pid, int fd, cv::Size input_size);
  // Ends the connection and the process (killing it when `kill` is set) and says how it ended.
  std::string end_process(bool kill);
  util::Error lose(const std::string& what, bool kill);

  pid_t pid_;
  int fd_;
  cv::Size input_size_;
  bool reaped_ = false;
  std::optional<util::Error> lost_;
};

// How a process ended, from its wait status: "exited with status 3", "was killed by signal 9
// (Killed)".
std::string ending_text(int wait_status);

}  // namespace veldari::detect_worker
