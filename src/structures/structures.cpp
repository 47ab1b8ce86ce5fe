#include "structures/structures.hpp"

#include <utility>

namespace veldari::structures {

VeldariImageDetections VeldariImageDetections::new_failed(std::string file, std::string error,
                                                          FailureKind kind) {
  VeldariImageDetections r;
  r.file = std::move(file);
  r.error = std::move(error);
  r.failure_kind = kind;
  return r;
}

VeldariImageDetections from_yolo(opencv_yolov5::YoloImageDetections&& source) {
  VeldariImageDetections r;
  r.file = std::move(source.file);
  // The detector's sizes come from an OpenCV Mat and are never negative.
  r.image_width = static_cast<std::uint32_t>(source.image_width);
  r.image_height = static_cast<std::uint32_t>(source.image_height);
  r.detections.reserve(source.detections.size());
  for (const auto& d : source.detections) {
    if (d.class_index >= LABELLED_CLASS_COUNT) continue;
    r.detections.push_back(
        VeldariDetection{d.x, d.y, d.width, d.height, d.class_index, d.confidence});
  }
  return r;
}

}  // namespace veldari::structures
