#pragma once
// What a run's worker does with an image already made into a blob (BlobMaker): the forward
// pass, row decoding and suppression, on a network in this process or in a worker process.

#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "opencv_yolov5/detections.hpp"
#include "opencv_yolov5/engine_kind.hpp"
#include "opencv_yolov5/model.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "opencv_yolov5/thread_budget.hpp"
#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

// The rules every worker of a run applies alike.
struct DetectSettings {
  float minimum_confidence = 0.1f;
  float overlap_threshold = 0.45f;
  Scoring scoring = Scoring::objectness;
  int threads = 1;  // threads of the forward pass (OpenCV's loops or oneDNN's OpenMP team)
  // The engine asked for; megadetector::load_detector says which one a detector got.
  Engine engine = Engine::opencv;
};

class BlobDetector {
 public:
  virtual ~BlobDetector() = default;
  // The detections of the image at `image_path` whose decoded size is `image_size`, or the
  // failure of its forward pass. The blob must have been made under the settings' scoring.
  virtual util::Result<YoloImageDetections> detect(const cv::Mat& blob,
                                                   const std::string& image_path,
                                                   cv::Size image_size) = 0;
  // Set when the detector can take no more images (its process has ended). The failure of the
  // image it was given then is not that image's: another detector takes the image again.
  virtual std::optional<util::Error> lost() const { return std::nullopt; }
};

// A network of this process, its OpenCV loops bounded to the settings' thread count.
class NetworkDetector final : public BlobDetector {
 public:
  NetworkDetector(YoloModel model, const DetectSettings& settings);
  util::Result<YoloImageDetections> detect(const cv::Mat& blob, const std::string& image_path,
                                           cv::Size image_size) override;

 private:
  YoloModel model_;
  DetectSettings settings_;
  ThreadBudget budget_;
  std::vector<cv::Mat> outputs_;  // kept: the network's output memory serves image after image
};

}  // namespace veldari::opencv_yolov5
