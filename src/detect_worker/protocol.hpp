#pragma once
// The messages between a run and its worker processes, over one stream socket.
//
// Both ends are this build (the worker executable is found beside the tool), so numbers go in
// host byte order and floats as their bits: a result crosses the socket unchanged. Every
// message is a frame: a 32-bit kind, a 32-bit check word and a 64-bit payload length, then the
// payload. Each reader checks the kind, the check word and its own limit on the length before
// it allocates.
//
//   run -> worker   hello    model path, settings (engine too)   (once, first)
//   worker -> run   ready    the network's input size, or the load failure
//   run -> worker   detect   image path, decoded size, blob
//   worker -> run   result   the image's detections, or the failure of its forward pass
//
// The run ends a worker by closing its end of the socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "opencv_yolov5/blob_detector.hpp"
#include "opencv_yolov5/detections.hpp"
#include "util/error.hpp"

namespace veldari::detect_worker {

struct Hello {
  std::string model_path;
  opencv_yolov5::DetectSettings settings;
};

struct DetectRequest {
  std::string image_path;
  cv::Size image_size;
  cv::Mat blob;  // CV_32F, 4 dimensions; reused between requests by the reader
};

// What reading a message gave: the message, or the end of the stream before a frame began
// (the other end closed), or a failure (a short frame, a wrong kind, an over-long length).
enum class ReadEnd { message, closed, failed };

// When a call must be done: none waits as long as it takes (the worker's side, which lives only
// as long as its run). A call still waiting at its deadline fails; the caller tells it by the
// clock.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Each call writes or reads one whole message on `fd` and retries interrupted calls. Writes
// never raise SIGPIPE. A failure's text says what went wrong.
util::Result<void> write_hello(int fd, const Hello& hello, Deadline deadline = {});
util::Result<ReadEnd> read_hello(int fd, Hello& hello);

util::Result<void> write_ready(int fd, const util::Result<cv::Size>& ready);
util::Result<ReadEnd> read_ready(int fd, util::Result<cv::Size>& ready, Deadline deadline = {});

util::Result<void> write_request(int fd, const std::string& image_path, cv::Size image_size,
                                 const cv::Mat& blob, Deadline deadline = {});
// `expected_input` is the network's input size: a blob of another shape is refused unread.
util::Result<ReadEnd> read_request(int fd, cv::Size expected_input, DetectRequest& request);

util::Result<void> write_result(int fd, const util::Result<opencv_yolov5::YoloImageDetections>& r);
util::Result<ReadEnd> read_result(int fd, util::Result<opencv_yolov5::YoloImageDetections>& r,
                                  Deadline deadline = {});

}  // namespace veldari::detect_worker
