/*
 * Runs a blob through the oneDNN network and decodes the raw output into detections with the
 * thresholds kept from the settings. The output is decoded at once, within the same call, because
 * the network hands out its own memory and the next pass overwrites it.
 */
#include "onednn_yolov5/detector.hpp"

#include <utility>

#include "opencv_yolov5/output_detections.hpp"

namespace veldari::onednn_yolov5 {

OnednnDetector::OnednnDetector(std::unique_ptr<Network> network,
                               const opencv_yolov5::DetectSettings& settings)
    : network_(std::move(network)), settings_(settings) {}

util::Result<opencv_yolov5::YoloImageDetections> OnednnDetector::detect(
    const cv::Mat& blob, const std::string& image_path, cv::Size image_size) {
  auto output = network_->forward(blob);
  if (!output) return std::unexpected(std::move(output.error()));
  return opencv_yolov5::detections_from_output(*output, image_path, image_size,
                                               network_->input_size(), settings_.minimum_confidence,
                                               settings_.overlap_threshold, settings_.scoring);
}

}  // namespace veldari::onednn_yolov5
