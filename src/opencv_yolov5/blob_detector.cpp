/*
 * Runs a YOLO model on a ready-made blob, inside a budget built from the configured thread count,
 * with the thresholds and scoring taken from the stored settings.
 */
#include "opencv_yolov5/blob_detector.hpp"

#include <utility>

namespace veldari::opencv_yolov5 {

NetworkDetector::NetworkDetector(YoloModel model, const DetectSettings& settings)
    : model_(std::move(model)), settings_(settings), budget_(settings.threads) {}

util::Result<YoloImageDetections> NetworkDetector::detect(const cv::Mat& blob,
                                                          const std::string& image_path,
                                                          cv::Size image_size) {
  return budget_.run([&] {
    // outputs_ is a member handed to every call, so calls on one detector share it.
    return model_.detect_blob(blob, image_path, image_size, settings_.minimum_confidence,
                              settings_.overlap_threshold, outputs_, settings_.scoring);
  });
}

}  // namespace veldari::opencv_yolov5
