/*
 * Shares image blobs between the run and its workers through one sealed memory file cut into equal
 * slots. BlobRing creates, sizes, maps and seals the file, and slot_of turns a blob back into the
 * slot number a request can name. MappedRing checks a received descriptor against the told shape
 * and maps it read-only. Both build their matrices with blob_over, so the two sides agree on where
 * a slot lies.
 */
#include "detect_worker/blob_ring.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/os_error.hpp"

#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

namespace veldari::detect_worker {

namespace {

// F_SEAL_FUTURE_WRITE leaves the existing writable mapping usable, where F_SEAL_WRITE would be
// refused while one exists. F_SEAL_SEAL keeps the set from being changed afterwards.
constexpr unsigned RING_SEALS = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL;

std::uint64_t page_size() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

cv::Mat blob_over(const void* base, const RingShape& shape, cv::Size input, std::uint32_t slot) {
  const int dims[] = {1, 3, input.height, input.width};
  auto* p = static_cast<char*>(const_cast<void*>(base)) + std::uint64_t{slot} * shape.slot_bytes;
  // The matrix only points at the slot and does not own it, so the ring must outlive each blob
  // taken from it.
  return cv::Mat(4, dims, CV_32F, p);
}

util::Error ring_error(const std::string& what, int err) {
  return util::Error("Cannot " + what + " the blobs' shared memory: " + util::os_reason(err));
}

}  // namespace

std::uint64_t blob_bytes(cv::Size input) {
  return std::uint64_t{3} * static_cast<std::uint64_t>(input.area()) * sizeof(float);
}

util::Result<std::shared_ptr<BlobRing>> BlobRing::make(std::uint32_t slots, cv::Size input) {
  const std::uint64_t page = page_size();
  RingShape shape;
  shape.slots = slots;
  // Rounds up to whole pages: an input of 100 x 100 needs 120000 bytes, and with pages of 4096 the
  // slot becomes 30 pages, 122880 bytes.
  shape.slot_bytes = (blob_bytes(input) + page - 1) / page * page;
  if (slots == 0 || input.width <= 0 || input.height <= 0 || shape.bytes() > RING_LIMIT) {
    return util::fail("No shared memory for " + std::to_string(slots) + " blobs of " +
                      std::to_string(input.width) + " x " + std::to_string(input.height));
  }
  // Not executable where the kernel knows the flag; older kernels refuse it.
  int fd = ::memfd_create("veldari-blobs", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
  if (fd < 0 && errno == EINVAL)
    fd = ::memfd_create("veldari-blobs", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(ring_error("make", errno));
  if (::ftruncate(fd, static_cast<off_t>(shape.bytes())) != 0) {
    // Kept before close(), which may change errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(ring_error("size", err));
  }
  void* base = ::mmap(nullptr, shape.bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(ring_error("map", err));
  }
  // Sealing has to come last: after it ftruncate could no longer grow the file, and a new writable
  // shared mapping would be refused.
  if (::fcntl(fd, F_ADD_SEALS, RING_SEALS) != 0) {
    const int err = errno;
    ::munmap(base, shape.bytes());
    ::close(fd);
    return std::unexpected(ring_error("seal", err));
  }
  return std::shared_ptr<BlobRing>(new BlobRing(fd, base, shape, input));
}

BlobRing::BlobRing(int fd, void* base, RingShape shape, cv::Size input)
    : fd_(fd), base_(base), shape_(shape), input_(input) {}

BlobRing::~BlobRing() {
  ::munmap(base_, shape_.bytes());
  ::close(fd_);
}

cv::Mat BlobRing::blob(std::uint32_t slot) const { return blob_over(base_, shape_, input_, slot); }

std::optional<std::uint32_t> BlobRing::slot_of(const cv::Mat& blob) const {
  const int dims[] = {1, 3, input_.height, input_.width};
  if (blob.dims != 4 || blob.type() != CV_32F || !blob.isContinuous()) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    if (blob.size[i] != dims[i]) return std::nullopt;
  }
  const auto* start = static_cast<const char*>(base_);
  const auto* data = reinterpret_cast<const char*>(blob.data);
  if (data < start || data >= start + shape_.bytes()) return std::nullopt;
  const auto offset = static_cast<std::uint64_t>(data - start);
  // A matrix that starts inside a slot is not one of the ring's blobs. With slots of 122880 bytes,
  // offset 245760 is slot 2, while 245764 gives nothing.
  if (offset % shape_.slot_bytes != 0) return std::nullopt;
  return static_cast<std::uint32_t>(offset / shape_.slot_bytes);
}

util::Result<std::unique_ptr<MappedRing>> MappedRing::map(int fd, const RingShape& shape,
                                                          cv::Size input) {
  const auto refuse = [fd](const std::string& why) -> util::Result<std::unique_ptr<MappedRing>> {
    ::close(fd);
    return util::fail("The blobs' shared memory is refused: " + why);
  };
  const std::uint64_t page = page_size();
  // The division catches a product that wrapped around in 64 bits: 2 slots of 2^63 bytes multiply
  // to 0, which passes the limit, but 0 / 2 is not 2^63.
  if (shape.slots == 0 || shape.slot_bytes % page != 0 || shape.slot_bytes < blob_bytes(input) ||
      shape.bytes() > RING_LIMIT || shape.bytes() / shape.slots != shape.slot_bytes) {
    return refuse("slots that do not fit the network's input");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(util::os_reason(errno));
  // The size must match exactly, because touching a mapped page beyond the end of the file ends
  // the process with SIGBUS.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != shape.bytes()) {
    return refuse("not a memory file of the size told");
  }
  const int seals = ::fcntl(fd, F_GET_SEALS);
  // Either write seal will do, but the one against shrinking is required: without it the file
  // could be cut short after the size check above.
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 ||
      (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) == 0) {
    return refuse("not sealed against shrinking and writing");
  }
  void* base = ::mmap(nullptr, shape.bytes(), PROT_READ, MAP_SHARED, fd, 0);
  // The mapping keeps the memory alive without the descriptor, so it is closed on success too;
  // errno is saved first for the message.
  const int err = errno;
  ::close(fd);
  if (base == MAP_FAILED)
    return util::fail("Cannot map the blobs' shared memory: " + util::os_reason(err));
  return std::unique_ptr<MappedRing>(new MappedRing(base, shape, input));
}

MappedRing::MappedRing(const void* base, RingShape shape, cv::Size input)
    : base_(base), shape_(shape), input_(input) {}

MappedRing::~MappedRing() { ::munmap(const_cast<void*>(base_), shape_.bytes()); }

cv::Mat MappedRing::blob(std::uint32_t slot) const {
  return blob_over(base_, shape_, input_, slot);
}

}  // namespace veldari::detect_worker
