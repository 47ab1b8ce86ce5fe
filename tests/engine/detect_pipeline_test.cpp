// The pipeline of detectors side by side: blobs made by several readers and taken in handing
// order, workers whose detector cannot be made, and images whose forward pass fails.
#include "engine/detect_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "opencv_yolov5/input.hpp"
#include "support/grid_images.hpp"
#include "support/temp_dir.hpp"

namespace veldari::engine {
namespace {

namespace y = opencv_yolov5;
using test::Cell;
using test::TempDir;

// Answers at once, keeping the images in the order it was given them and their blobs' bytes.
class RecordingDetector final : public y::BlobDetector {
 public:
  struct Seen {
    std::string path;
    std::string blob;
  };
  explicit RecordingDetector(std::vector<Seen>& seen) : seen_(seen) {}
  util::Result<y::YoloImageDetections> detect(const cv::Mat& blob, const std::string& path,
                                              cv::Size) override {
    seen_.push_back({path, std::string(reinterpret_cast<const char*>(blob.data),
                                       blob.total() * blob.elemSize())});
    return y::YoloImageDetections{};
  }

 private:
  std::vector<Seen>& seen_;
};

TEST(DetectPipeline, ReadersAreAddedForAFastDetectorAndItTakesTheBlobsInHandingOrder) {
  TempDir dir;
  // A large photo among small ones: a reader on it is still busy when the others have made
  // the blobs after it, which must wait their turn.
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) {
    const auto file = dir.path() / ("p" + std::to_string(i) + ".png");
    const int side = i % 10 == 3 ? 3000 : 64 + i;
    cv::Mat img(side, side, CV_8UC3, cv::Scalar(i * 5, 255 - i * 5, i));
    ASSERT_TRUE(cv::imwrite(file.native(), img));
    paths.push_back(file.native());
  }
  const cv::Size input(640, 640);
  std::vector<RecordingDetector::Seen> seen;
  DetectPipeline::Settings settings;
  settings.readers = 4;
  DetectPipeline pipeline(std::make_unique<RecordingDetector>(seen), input, {}, settings);
  std::vector<std::size_t> finished;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    while (!pipeline.has_room()) finished.push_back(pipeline.next().value().index);
    EXPECT_LE(pipeline.in_flight(), pipeline.most_in_flight());
    pipeline.hand(i, paths[i]);
  }
  while (auto done = pipeline.next()) finished.push_back(done->index);
  EXPECT_EQ(finished.size(), paths.size());
  EXPECT_GT(pipeline.readers(), 1) << "a detector waiting on one reader gets more";
  EXPECT_LE(pipeline.readers(), settings.readers);

  ASSERT_EQ(seen.size(), paths.size());
  y::BlobMaker maker;
  cv::Mat blob;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(seen[i].path, paths[i]) << "taken out of handing order at " << i;
    maker.make(y::read_image(paths[i]).value(), input, blob);
    ASSERT_EQ(seen[i].blob.size(), blob.total() * blob.elemSize());
    EXPECT_EQ(std::memcmp(seen[i].blob.data(), blob.data, seen[i].blob.size()), 0)
        << "the blob of " << paths[i] << " is not its own";
  }
}

TEST(DetectPipeline, WorkersThatCannotLoadAreToldOnceAndTheOthersCarryOn) {
  TempDir dir;
  test::write_image(dir.path() / "a.png", Cell::animal);
  auto first = megadetector::load_model(test::fixture("grid.onnx").native()).value();
  const cv::Size input = first.input_size;
  DetectPipeline::Settings settings;
  settings.workers = 3;
  int loads = 0;
  DetectPipeline pipeline(
      std::make_unique<y::NetworkDetector>(std::move(first), y::DetectSettings{}), input,
      [&](std::stop_token) -> util::Result<DetectPipeline::Detector> {
        ++loads;
        return util::fail("Cannot load the model: out of memory", -4);
      },
      settings);
  for (std::size_t i = 0; i < 8; ++i) {
    while (!pipeline.has_room()) ASSERT_TRUE(pipeline.next());
    pipeline.hand(i, (dir.path() / "a.png").native());
  }
  std::size_t finished = 0;
  std::vector<util::Error> lost;
  while (auto done = pipeline.next()) {
    ASSERT_TRUE(done->result) << done->result.error().message;
    EXPECT_EQ(done->result->detections.size(), 1u);
    ++finished;
  }
  lost = pipeline.lost_workers();
  EXPECT_LE(finished, 8u);
  EXPECT_EQ(loads, 2);
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].code, -4);
  EXPECT_TRUE(pipeline.lost_workers().empty()) << "told once";
  EXPECT_FALSE(pipeline.has_room() && pipeline.in_flight() > 0);
}

TEST(DetectPipeline, AForwardThatFailsIsThatImagesFailure) {
  TempDir dir;
  test::write_image(dir.path() / "a.png", Cell::animal);
  // A 64 x 64 input is too small for the grid model's pooling: every forward pass fails.
  auto small = [](std::stop_token = {}) -> util::Result<DetectPipeline::Detector> {
    auto model = y::YoloModel::new_from_file(test::fixture("grid.onnx").native(), 64, 64);
    if (!model) return std::unexpected(model.error());
    return std::make_unique<y::NetworkDetector>(std::move(*model), y::DetectSettings{});
  };
  DetectPipeline::Settings settings;
  settings.workers = 2;
  DetectPipeline pipeline(small().value(), cv::Size(64, 64), small, settings);
  pipeline.hand(0, (dir.path() / "a.png").native());
  pipeline.hand(1, (dir.path() / "missing.png").native());
  std::vector<DetectPipeline::Finished> done;
  while (auto d = pipeline.next()) done.push_back(std::move(*d));
  ASSERT_EQ(done.size(), 2u);
  std::sort(done.begin(), done.end(), [](auto& a, auto& b) { return a.index < b.index; });
  ASSERT_FALSE(done[0].result);
  EXPECT_TRUE(done[0].result.error().code.has_value());
  EXPECT_EQ(done[0].image_size, cv::Size(1280, 1280));
  // A file that is not there fails in the read, before any detector, with the system's reason.
  ASSERT_FALSE(done[1].result);
  EXPECT_FALSE(done[1].result.error().code);
  EXPECT_NE(done[1].result.error().message.find("No such file or directory"), std::string::npos)
      << done[1].result.error().message;
  EXPECT_EQ(done[1].image_size, cv::Size());
}

}  // namespace
}  // namespace veldari::engine
