#pragma once
// The messages between a run and its worker processes, over one stream socket.
//
// Both ends are this build (the worker executable is found beside the tool), so numbers go in
// host byte order and floats as their bits: a result crosses the socket unchanged. Every
// message is a frame: a 32-bit kind, a 32-bit check word and a 64-bit payload length, then the
// payload. Each reader checks the kind, the check word and its own limit on the length before
// it allocates.
//
//   run -> worker   hello    model path, settings (engine too), the blobs' shared memory
//                            (once, first)
//   worker -> run   ready    the network's input size, or the load failure
//   run -> worker   detect   image path, decoded size, blob
//   worker -> run   result   the image's detections, or the failure of its forward pass
//   run -> worker   detect from a slot   image path, decoded size, blob shape, slot, bytes
//   worker -> run   result of a slot     the slot and bytes it read, then as result
//
// With shared memory (blob_ring.hpp) the hello tells its slots and carries the memory file's
// descriptor (SCM_RIGHTS); a blob in one of its slots then goes as the slot's number, checked
// by the worker against the slots it mapped and by the run against the slot it asked for in the
// answer. Other blobs, and every blob of a run without shared memory, cross the socket.
//
// The run ends a worker by closing its end of the socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detect_worker/blob_ring.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "opencv_yolov5/detections.hpp"
#include "util/error.hpp"

namespace veldari::detect_worker {

struct Hello {
  std::string model_path;
  opencv_yolov5::DetectSettings settings;
  RingShape ring;  // no slots: every blob crosses the socket
};

// What a worker says it read for a request from a slot: the run checks it is what it asked.
struct SlotRead {
  std::uint32_t slot = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SlotRead&) const = default;
};

struct DetectRequest {
  std::string image_path;
  cv::Size image_size;
  // CV_32F, 4 dimensions: reused between requests by the reader, or the slot's memory.
  cv::Mat blob;
  std::optional<SlotRead> slot;  // set when the blob is in a slot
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
// With slots in `hello.ring`, `ring_fd` is the memory file sent with the message.
util::Result<void> write_hello(int fd, const Hello& hello, int ring_fd = -1,
                               Deadline deadline = {});
// `ring_fd` is the memory file that came with a hello that tells slots (else -1); the caller
// owns it. A hello with slots and no file, or a file without slots, is refused.
util::Result<ReadEnd> read_hello(int fd, Hello& hello, int& ring_fd);

util::Result<void> write_ready(int fd, const util::Result<cv::Size>& ready);
util::Result<ReadEnd> read_ready(int fd, util::Result<cv::Size>& ready, Deadline deadline = {});

util::Result<void> write_request(int fd, const std::string& image_path, cv::Size image_size,
                                 const cv::Mat& blob, Deadline deadline = {});
// The blob of network input `input` in slot `slot` of the worker's ring.
util::Result<void> write_slot_request(int fd, const std::string& image_path, cv::Size image_size,
                                      cv::Size input, std::uint32_t slot, Deadline deadline = {});
// `expected_input` is the network's input size: a blob of another shape is refused unread. A
// request from a slot is taken only with `ring` (the worker's mapping), for a slot it has and
// exactly a blob's bytes; its blob is then the slot's read-only memory.
util::Result<ReadEnd> read_request(int fd, cv::Size expected_input, DetectRequest& request,
                                   const MappedRing* ring = nullptr);

// `read`: the answer to a request from that slot.
util::Result<void> write_result(int fd, const util::Result<opencv_yolov5::YoloImageDetections>& r,
                                const std::optional<SlotRead>& read = std::nullopt);
// `asked`: the answer must be to a request from that slot, of that many bytes (else any other
// answer is refused), and without it to a request over the socket.
util::Result<ReadEnd> read_result(int fd, util::Result<opencv_yolov5::YoloImageDetections>& r,
                                  Deadline deadline = {},
                                  const std::optional<SlotRead>& asked = std::nullopt);

}  // namespace veldari::detect_worker
