#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veldari::opencv_yolov5 {

// One detection as the detector emits it; the box is in fractions of the image size.
struct YoloDetection {
  float x = 0.0f;
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  std::uint32_t class_index = 0;
  float confidence = 0.0f;
};

// The detector's result for one image.
struct YoloImageDetections {
  std::string file;
  std::vector<YoloDetection> detections;
  std::int32_t image_width = 0;
  std::int32_t image_height = 0;
};

}  // namespace veldari::opencv_yolov5
