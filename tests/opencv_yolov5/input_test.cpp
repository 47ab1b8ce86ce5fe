// The detector's input: BlobMaker against OpenCV's blobFromImage, and the thread budget.

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "opencv_yolov5/input.hpp"
#include "opencv_yolov5/thread_budget.hpp"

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

}  // namespace
