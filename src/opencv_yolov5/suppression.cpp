#include <algorithm>
#include <cmath>

#include "opencv_yolov5/model.hpp"

namespace veldari::opencv_yolov5 {
namespace {

// Intersection over union in 32-bit floats; two boxes of zero area give NaN.
float overlap(const YoloDetection& a, const YoloDetection& b) {
  const float a_right = a.x + a.width, a_bottom = a.y + a.height;
  const float b_right = b.x + b.width, b_bottom = b.y + b.height;
  const float iw = std::max(0.0f, std::min(a_right, b_right) - std::max(a.x, b.x));
  const float ih = std::max(0.0f, std::min(a_bottom, b_bottom) - std::max(a.y, b.y));
  const float intersection = iw * ih;
  const float area_union = a.width * a.height + b.width * b.height - intersection;
  return intersection / area_union;
}

// Ascending by confidence; NaN (which the confidence filter never lets through) sorts first so
// that the order stays a strict weak ordering for any input.
bool lower_confidence(const YoloDetection& a, const YoloDetection& b) {
  if (std::isnan(a.confidence)) return !std::isnan(b.confidence);
  return a.confidence < b.confidence;
}

}  // namespace

std::vector<YoloDetection> non_max_suppression(const std::vector<YoloDetection>& candidates,
                                               float overlap_threshold) {
  std::vector<YoloDetection> sorted = candidates;
  // Stable ascending sort, then reversed: equal confidences end up later row first.
  std::stable_sort(sorted.begin(), sorted.end(), lower_confidence);
  std::reverse(sorted.begin(), sorted.end());

  std::vector<YoloDetection> kept;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Every earlier candidate counts, also one that was itself suppressed. The comparison is
    // strict and NaN compares false, so equality and zero-area pairs keep the candidate.
    bool suppressed = false;
    for (std::size_t j = 0; j < i && !suppressed; ++j) {
      suppressed = overlap(sorted[i], sorted[j]) > overlap_threshold;
    }
    if (!suppressed) kept.push_back(sorted[i]);
  }
  return kept;
}

}  // namespace veldari::opencv_yolov5
