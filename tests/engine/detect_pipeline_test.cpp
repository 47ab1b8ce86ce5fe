// The pipeline of detectors side by side: workers whose detector cannot be made, and images whose
// forward pass fails.
#include "engine/detect_pipeline.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "support/grid_images.hpp"
#include "support/temp_dir.hpp"

namespace veldari::engine {
namespace {

namespace y = opencv_yolov5;
using test::Cell;
using test::TempDir;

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
