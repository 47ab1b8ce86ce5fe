#pragma once
// How far apart two engines' output tensors are, for the exactness tests and the benchmarks.

#include <cstdint>

#include <opencv2/core.hpp>

namespace veldari::onednn_yolov5 {

struct Difference {
  bool same_shape = false;
  double largest_absolute = 0;  // max |a - b|
  // max |a - b| / max(|a|, |b|, m), m the largest magnitude in b's column (its last axis): a
  // box coordinate near 0 is a difference of terms of its column's size, and is measured so.
  double largest_relative = 0;
  std::int64_t at = -1;  // the element of the largest relative difference
};

// Over two float tensors (any NaN in one and not at the same place in the other counts as
// an infinite difference).
Difference difference(const cv::Mat& a, const cv::Mat& b);

}  // namespace veldari::onednn_yolov5
