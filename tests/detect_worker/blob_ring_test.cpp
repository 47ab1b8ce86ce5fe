// The blobs' shared memory: the run writes its slots, a worker's mapping reads them and can
// write nothing, and a worker refuses a file that is not the sealed ring it was told of.

#include "detect_worker/blob_ring.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "support/temp_dir.hpp"

namespace veldari::detect_worker {
namespace {

const cv::Size INPUT(96, 64);

TEST(BlobRing, WorkersReadTheSlotsAndCannotWriteThem) {
  auto ring = BlobRing::make(3, INPUT);
  ASSERT_TRUE(ring) << ring.error().message;
  const RingShape shape = (*ring)->shape();
  EXPECT_EQ(shape.slots, 3u);
  EXPECT_EQ(shape.slot_bytes % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_GE(shape.slot_bytes, blob_bytes(INPUT));

  for (std::uint32_t s = 0; s < 3; ++s) (*ring)->blob(s).setTo(cv::Scalar(s + 0.5));
  auto mapped = MappedRing::map(::dup((*ring)->fd()), shape, INPUT);
  ASSERT_TRUE(mapped) << mapped.error().message;
  for (std::uint32_t s = 0; s < 3; ++s) {
    const cv::Mat there = (*mapped)->blob(s);
    const float* p = there.ptr<float>();
    EXPECT_TRUE(std::all_of(p, p + there.total(),
                            [s](float v) { return v == static_cast<float>(s) + 0.5f; }))
        << "slot " << s;
  }
  // Written by the run after the mapping: seen by the worker at once.
  (*ring)->blob(1).ptr<float>()[17] = -3.0f;
  EXPECT_EQ((*mapped)->blob(1).ptr<float>()[17], -3.0f);

  // Any other way to write the file is refused, to the run itself as to a worker.
  const int fd = (*ring)->fd();
  EXPECT_EQ(::mmap(nullptr, shape.slot_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
            MAP_FAILED);
  EXPECT_EQ(errno, EPERM);
  const char byte = 1;
  EXPECT_EQ(::pwrite(fd, &byte, 1, 0), -1);
  EXPECT_EQ(::ftruncate(fd, 4096), -1) << "shrinking would fault the workers' mappings";
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(shape.bytes() * 2)), -1);
  EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, 0), -1) << "the seals are sealed";
}

TEST(BlobRing, SlotsAreFoundOnlyForTheirOwnWholeBlobs) {
  auto ring = BlobRing::make(4, INPUT).value();
  for (std::uint32_t s = 0; s < 4; ++s) EXPECT_EQ(ring->slot_of(ring->blob(s)), s);
  const int dims[] = {1, 3, INPUT.height, INPUT.width};
  cv::Mat heap(4, dims, CV_32F);
  EXPECT_FALSE(ring->slot_of(heap));
  // The right memory in another shape, or a blob that starts inside a slot.
  EXPECT_FALSE(ring->slot_of(ring->blob(2).reshape(1, {1, 3, INPUT.width, INPUT.height})));
  const int small[] = {1, 3, INPUT.height / 2, INPUT.width};
  EXPECT_FALSE(ring->slot_of(cv::Mat(4, small, CV_32F, ring->blob(0).data)));
  EXPECT_FALSE(ring->slot_of(cv::Mat(4, dims, CV_32F, ring->blob(0).ptr<float>() + 1)));
}

TEST(BlobRing, AWorkerRefusesWhatIsNotTheRingItWasToldOf) {
  auto ring = BlobRing::make(2, INPUT).value();
  const RingShape shape = ring->shape();
  test::TempDir dir;
  const std::string plain = (dir.path() / "plain").native();
  {
    const int fd = ::open(plain.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(shape.bytes())), 0);
    ::close(fd);
  }
  const int unsealed_fd = ::memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_GE(unsealed_fd, 0);
  ASSERT_EQ(::ftruncate(unsealed_fd, static_cast<off_t>(shape.bytes())), 0);

  struct Case {
    const char* what;
    int fd;
    RingShape shape;
    cv::Size input;
    const char* reason;
  };
  const RingShape odd{2, shape.slot_bytes + 1};
  const RingShape more{3, shape.slot_bytes};
  const Case cases[] = {
      {"more slots than the file holds", ::dup(ring->fd()), more, INPUT,
       "not a memory file of the size told"},
      {"slots not a page multiple", ::dup(ring->fd()), odd, INPUT,
       "slots that do not fit the network's input"},
      {"slots too small for the input", ::dup(ring->fd()), shape, cv::Size(1280, 1280),
       "slots that do not fit the network's input"},
      {"no slots", ::dup(ring->fd()), RingShape{0, shape.slot_bytes}, INPUT,
       "slots that do not fit the network's input"},
      {"a file anyone may write", ::open(plain.c_str(), O_RDONLY | O_CLOEXEC), shape, INPUT,
       "not sealed against shrinking and writing"},
      {"an unsealed memory file", unsealed_fd, shape, INPUT,
       "not sealed against shrinking and writing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GE(c.fd, 0);
    auto mapped = MappedRing::map(c.fd, c.shape, c.input);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message,
              std::string("The blobs' shared memory is refused: ") + c.reason);
    // The descriptor was taken over and closed.
    EXPECT_EQ(::fcntl(c.fd, F_GETFD), -1);
  }
}

}  // namespace
}  // namespace veldari::detect_worker
