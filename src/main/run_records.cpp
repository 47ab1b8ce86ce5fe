#include "main/run_records.hpp"

#include <utility>

namespace veldari::main {

using structures::VeldariImageDetections;

VeldariImageDetections from_yolo(opencv_yolov5::YoloImageDetections&& source) {
  VeldariImageDetections r;
  r.file = std::move(source.file);
  // The detector's sizes come from an OpenCV Mat and are never negative.
  r.image_width = static_cast<std::uint32_t>(source.image_width);
  r.image_height = static_cast<std::uint32_t>(source.image_height);
  r.detections.reserve(source.detections.size());
  for (const auto& d : source.detections) {
    if (d.class_index >= structures::LABELLED_CLASS_COUNT) continue;
    r.detections.push_back(
        structures::VeldariDetection{d.x, d.y, d.width, d.height, d.class_index, d.confidence});
  }
  return r;
}

VeldariImageDetections failed_record(const std::string& image, const util::Error& error,
                                     cv::Size decoded) {
  const auto kind =
      decoded.empty() ? structures::FailureKind::image_access : structures::FailureKind::inference;
  // A library's exception (it has a code) is its text and code behind a plain reason; every
  // other error already is a plain reason, perhaps with a detail.
  if (error.code) {
    auto record = VeldariImageDetections::new_failed(image, DETECTOR_FAILED_TEXT, kind);
    record.detail = error.message + " (code: " + std::to_string(*error.code) + ")";
    return record;
  }
  auto record = VeldariImageDetections::new_failed(image, error.message, kind);
  record.detail = error.detail;
  return record;
}

}  // namespace veldari::main
