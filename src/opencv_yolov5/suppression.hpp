#pragma once
// Non-maximum suppression of the detector's candidates.

#include <vector>

#include "opencv_yolov5/detections.hpp"

namespace veldari::opencv_yolov5 {

// Suppression over candidates that passed the confidence filter (input left unchanged).
std::vector<YoloDetection> non_max_suppression(const std::vector<YoloDetection>& candidates,
                                               float overlap_threshold);

}  // namespace veldari::opencv_yolov5
