#pragma once
// Blobs handed to worker processes through shared memory instead of through the socket.
//
// The run makes one memory file (memfd) of fixed slots, each the size of one blob, and makes
// its blobs straight into the slots; a worker maps the whole file once, read-only, and a
// request names the slot it is to read. Before the file is handed to any worker it is sealed
// against growing, shrinking and any new writable mapping or write: a worker can read the
// blobs and nothing else (a mapping it asks to write is refused by the kernel), and the file
// cannot shrink under the worker's mapping. The run's own mapping, made before the seal, stays
// writable. The file lives as long as a descriptor or a mapping of it: a worker that ends
// takes its mapping with it, and the run's ring closes its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <opencv2/core.hpp>

#include "util/error.hpp"

namespace veldari::detect_worker {

// Slots and their size: what a worker is told of the ring, and checks before it maps it.
struct RingShape {
  std::uint32_t slots = 0;
  std::uint64_t slot_bytes = 0;  // a multiple of the page size
  std::uint64_t bytes() const { return std::uint64_t{slots} * slot_bytes; }
};

// The largest ring a worker maps: far beyond any run's blobs, short of a mapping that would
// take the worker's address space.
inline constexpr std::uint64_t RING_LIMIT = std::uint64_t{64} << 30;

// The bytes of the blob of a network of `input` size: 1 x 3 x height x width floats.
std::uint64_t blob_bytes(cv::Size input);

// The run's side: the memory file, mapped for writing.
class BlobRing {
 public:
  // A ring of `slots` slots for blobs of `input` size, sealed as above.
  static util::Result<std::shared_ptr<BlobRing>> make(std::uint32_t slots, cv::Size input);
  ~BlobRing();
  BlobRing(const BlobRing&) = delete;
  BlobRing& operator=(const BlobRing&) = delete;

  const RingShape& shape() const { return shape_; }
  cv::Size input() const { return input_; }
  // The descriptor handed to the workers (close-on-exec: a worker gets it only in a message).
  int fd() const { return fd_; }
  // A blob (1 x 3 x height x width, CV_32F) over slot `slot`'s memory.
  cv::Mat blob(std::uint32_t slot) const;
  // The slot whose memory `blob` is, when it is one of this ring's blobs whole.
  std::optional<std::uint32_t> slot_of(const cv::Mat& blob) const;

 private:
  BlobRing(int fd, void* base, RingShape shape, cv::Size input);
  int fd_;
  void* base_;
  RingShape shape_;
  cv::Size input_;
};

// The worker's side: the ring mapped read-only.
class MappedRing {
 public:
  // Maps `fd` (taken over: closed once mapped or refused) after checking that it is a sealed
  // memory file of exactly `shape`'s bytes, with slots a page multiple and large enough for a
  // blob of `input` size.
  static util::Result<std::unique_ptr<MappedRing>> map(int fd, const RingShape& shape,
                                                       cv::Size input);
  ~MappedRing();
  MappedRing(const MappedRing&) = delete;
  MappedRing& operator=(const MappedRing&) = delete;

  const RingShape& shape() const { return shape_; }
  // The blob in slot `slot` (slot < shape().slots), read-only memory: whatever reads it must
  // not write to it.
  cv::Mat blob(std::uint32_t slot) const;

 private:
  MappedRing(const void* base, RingShape shape, cv::Size input);
  const void* base_;
  RingShape shape_;
  cv::Size input_;
};

}  // namespace veldari::detect_worker
