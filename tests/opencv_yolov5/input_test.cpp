// The detector's input: the image read and its reasons, BlobMaker against OpenCV's
// blobFromImage, and the thread budget (also when its arena cannot start).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include "opencv_yolov5/input.hpp"
#include "opencv_yolov5/thread_budget.hpp"
#include "support/child_process.hpp"
#include "support/grid_images.hpp"
#include "support/temp_dir.hpp"

namespace y = veldari::opencv_yolov5;

namespace {

cv::Mat noise_image(int width, int height, int seed) {
  cv::Mat image(height, width, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
  if (a.dims != b.dims || a.type() != b.type() || a.total() != b.total()) return false;
  for (int d = 0; d < a.dims; ++d) {
    if (a.size[d] != b.size[d]) return false;
  }
  return std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST(BlobMaker, SameBytesAsBlobFromImageWhileReusingItsBuffers) {
  // Larger, smaller, the input size itself (no resize), odd sizes, and a repeat after a
  // different size so that reused buffers must be reshaped.
  const std::vector<cv::Size> sizes = {{4000, 3000}, {1280, 1280}, {33, 17},
                                       {1281, 719},  {640, 480},   {4000, 3000}};
  const cv::Size input(1280, 1280);
  y::BlobMaker maker;
  cv::Mat blob;
  const float* first_data = nullptr;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(testing::Message() << sizes[i].width << "x" << sizes[i].height);
    const cv::Mat image = noise_image(sizes[i].width, sizes[i].height, static_cast<int>(i));
    maker.make(image, input, blob);
    const cv::Mat expected = cv::dnn::blobFromImage(image, 1.0 / 255.0, input, cv::Scalar(),
                                                    /*swapRB=*/true, /*crop=*/false, CV_32F);
    EXPECT_TRUE(same_bytes(blob, expected));
    if (i == 0) first_data = blob.ptr<float>();
    EXPECT_EQ(blob.ptr<float>(), first_data) << "the blob's memory is kept";
  }
  // Another input size reshapes the blob.
  maker.make(noise_image(50, 40, 9), cv::Size(64, 32), blob);
  EXPECT_TRUE(
      same_bytes(blob, cv::dnn::blobFromImage(noise_image(50, 40, 9), 1.0 / 255.0, cv::Size(64, 32),
                                              cv::Scalar(), true, false, CV_32F)));
}

TEST(BlobMaker, EmptyImageFailsLikeBlobFromImage) {
  y::BlobMaker maker;
  cv::Mat blob;
  std::string ours, theirs;
  int our_code = 0, their_code = 0;
  try {
    maker.make(cv::Mat(), cv::Size(1280, 1280), blob);
  } catch (const cv::Exception& e) {
    ours = e.msg;
    our_code = e.code;
  }
  try {
    (void)cv::dnn::blobFromImage(cv::Mat(), 1.0 / 255.0, cv::Size(1280, 1280), cv::Scalar(), true,
                                 false, CV_32F);
  } catch (const cv::Exception& e) {
    theirs = e.msg;
    their_code = e.code;
  }
  EXPECT_EQ(our_code, cv::Error::StsAssert);
  EXPECT_EQ(our_code, their_code);
  EXPECT_EQ(ours, theirs);
}

// The threads that run one OpenCV loop of `stripes` stripes, each stripe busy for a while so
// that idle threads of the arena join in.
std::set<std::thread::id> loop_threads(int stripes) {
  std::mutex m;
  std::set<std::thread::id> ids;
  cv::parallel_for_(
      cv::Range(0, stripes),
      [&](const cv::Range& r) {
        for (int i = r.start; i < r.end; ++i) {
          {
            std::lock_guard lock(m);
            ids.insert(std::this_thread::get_id());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      },
      stripes);
  return ids;
}

TEST(ThreadBudget, BoundsTheThreadsOfOpenCvLoops) {
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs three processors";
  y::ThreadBudget one(1);
  const auto serial = one.run([] { return loop_threads(32); });
  EXPECT_EQ(serial, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(one.run([] { return cv::getNumThreads(); }), 1);

  y::ThreadBudget two(2);
  const auto pair = two.run([] { return loop_threads(64); });
  EXPECT_LE(pair.size(), 2u);
  EXPECT_EQ(two.run([] { return cv::getNumThreads(); }), 2);

  // Outside any budget, loops use the default arena as before.
  EXPECT_GT(cv::getNumThreads(), 2);
}

// The address space this process has mapped, in bytes.
std::uint64_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    std::uint64_t kib = 0;
    if (key == "VmSize:" && status >> kib) return kib * 1024;
  }
  return 0;
}

// With no address space left for its threads' stacks, a budget's arena cannot start: its loop
// fails, and so does the next one, which must not wait for ever on the failed start (oneTBB
// spins in a half-made arena). Run by this test in a fresh copy of the test program under
// RLIMIT_AS (a fork would inherit oneTBB's threads of the tests before); the parent gives it
// 30 s.
TEST(ThreadBudget, ALoopAfterAFailedArenaStartFailsToo) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two processors";
  if (const char* fd = std::getenv("VELDARI_ARENA_CHILD_FD")) {
    const int told = std::atoi(fd);
    y::ThreadBudget budget(4);
    const rlimit limit{mapped_bytes() + (1 << 20), mapped_bytes() + (1 << 20)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    for (int i = 0; i < 2; ++i) {
      char outcome = 'r';  // ran
      try {
        budget.run([] { loop_threads(64); });
      } catch (...) {
        outcome = 'f';  // failed
      }
      if (::write(told, &outcome, 1) != 1) ::_exit(3);
    }
    ::_exit(0);
  }
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const std::string fd = std::to_string(told[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("VELDARI_ARENA_CHILD_FD", fd.c_str(), 1);
    ::execl("/proc/self/exe", "opencv_yolov5_test",
            "--gtest_filter=ThreadBudget.ALoopAfterAFailedArenaStartFailsToo", nullptr);
    ::_exit(4);
  }
  ::close(told[1]);
  const auto status = veldari::test::wait_or_kill(child, std::chrono::seconds(30));
  char outcomes[3] = {};
  const ssize_t got = ::read(told[0], outcomes, 2);
  ::close(told[0]);
  ASSERT_TRUE(status) << "the loop after the failed one did not end: " << outcomes;
  ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ASSERT_EQ(got, 2);
  EXPECT_EQ(outcomes[0], 'f') << "the arena started although no stack could be mapped";
  EXPECT_EQ(outcomes[1], 'f');
}

}  // namespace

namespace {

std::string encoded(const char* extension, const cv::Mat& image) {
  std::vector<uchar> bytes;
  if (!cv::imencode(extension, image, bytes)) std::abort();
  return std::string(bytes.begin(), bytes.end());
}

// A JPEG whose frame header says it has no rows: it parses, ends properly, and decodes to nothing.
std::string jpeg_without_rows(std::string jpeg) {
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
      jpeg[i + 5] = 0;  // the height, after the length and the precision
      jpeg[i + 6] = 0;
      return jpeg;
    }
  }
  std::abort();
}

}  // namespace

// Every file that gives no picture is refused with a plain reason (the decoder's part as the
// detail); a picture decoded from data cut short is read, with a note that says so.
TEST(ReadImage, ReasonsInPlainWordsAndANoteForDataThatEndsEarly) {
  veldari::test::TempDir dir;
  const cv::Mat photo = noise_image(320, 240, 3);
  const std::string jpeg = encoded(".jpg", photo);
  const std::string png = encoded(".png", photo);
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;  // null: read
    bool note;
  } cases[] = {
      {"an empty file", "", "the file is empty", false},
      {"text named .jpg", "these are not the pixels you are looking for", "not a JPEG or PNG image",
       false},
      {"a GIF", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", "not a JPEG or PNG image", false},
      {"a JPEG cut inside its headers", jpeg.substr(0, 120), "the image data ends early", false},
      {"a PNG cut short", png.substr(0, png.size() / 2), "the image data ends early", false},
      {"a JPEG with no rows", jpeg_without_rows(jpeg), "the image data is damaged", false},
      {"a JPEG cut in its scan", jpeg.substr(0, jpeg.size() * 2 / 3), nullptr, true},
      {"a whole JPEG", jpeg, nullptr, false},
      {"a JPEG with more after its end", jpeg + std::string(64, '\x55'), nullptr, false},
      {"a whole PNG", png, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir / "photo.jpg";
    veldari::test::write_bytes(file, c.bytes);
    std::optional<std::string> note;
    const auto read = y::read_image(file.native(), &note);
    if (c.reason) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, c.reason);
      EXPECT_FALSE(read.error().code);
      ASSERT_TRUE(read.error().detail);
      EXPECT_EQ(*read.error().detail, "OpenCV's imdecode made no picture of the file's " +
                                          std::to_string(c.bytes.size()) + " bytes");
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->size(), cv::Size(320, 240));
    EXPECT_EQ(note, c.note ? std::optional<std::string>(y::ENDS_EARLY_NOTE) : std::nullopt);
  }
}
