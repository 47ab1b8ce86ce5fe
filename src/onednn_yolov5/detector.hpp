#pragma once
// A run's detector on the oneDNN network: the forward pass on oneDNN, then the same decoding
// and suppression as the OpenCV detector.

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "onednn_yolov5/network.hpp"
#include "opencv_yolov5/blob_detector.hpp"

namespace veldari::onednn_yolov5 {

class OnednnDetector final : public opencv_yolov5::BlobDetector {
 public:
  // `network` was loaded for `settings.threads` threads.
  OnednnDetector(std::unique_ptr<Network> network, const opencv_yolov5::DetectSettings& settings);
  util::Result<opencv_yolov5::YoloImageDetections> detect(const cv::Mat& blob,
                                                          const std::string& image_path,
                                                          cv::Size image_size) override;

 private:
  std::unique_ptr<Network> network_;
  opencv_yolov5::DetectSettings settings_;
};

}  // namespace veldari::onednn_yolov5
