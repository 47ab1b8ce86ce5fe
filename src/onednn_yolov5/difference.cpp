/*
 * Compares two float tensors in two passes: the first finds the largest finite magnitude in each
 * column of `b`, the second measures each element against it.
 */
#include "onednn_yolov5/difference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace veldari::onednn_yolov5 {

Difference difference(const cv::Mat& a, const cv::Mat& b) {
  Difference d;
  d.same_shape = a.type() == CV_32F && b.type() == CV_32F && a.size == b.size && a.isContinuous() &&
                 b.isContinuous();
  if (!d.same_shape) return d;
  const auto* pa = a.ptr<float>();
  const auto* pb = b.ptr<float>();
  const auto count = static_cast<std::int64_t>(a.total());
  // Elements lie row by row, so `i % columns` is the column; a tensor of one dimension counts as a
  // single column.
  const std::int64_t columns = a.dims >= 2 ? a.size[a.dims - 1] : 1;
  std::vector<double> scale(static_cast<std::size_t>(std::max<std::int64_t>(columns, 1)), 0.0);
  for (std::int64_t i = 0; i < count; ++i) {
    double& m = scale[static_cast<std::size_t>(i % columns)];
    if (std::isfinite(pb[i])) m = std::max(m, std::abs(static_cast<double>(pb[i])));
  }
  for (std::int64_t i = 0; i < count; ++i) {
    const double x = pa[i], y = pb[i];
    double absolute = std::abs(x - y);
    if (std::isnan(x) || std::isnan(y)) {
      absolute = std::isnan(x) == std::isnan(y) ? 0.0 : std::numeric_limits<double>::infinity();
    }
    // With a column scale of 1000, 0.5 against 0.4 is a relative difference of 0.0001, not 0.2.
    // The 1e-30 keeps a column of zeros from dividing 0 by 0.
    const double floor = std::max(scale[static_cast<std::size_t>(i % columns)], 1e-30);
    const double relative = absolute / std::max({std::abs(x), std::abs(y), floor});
    d.largest_absolute = std::max(d.largest_absolute, absolute);
    // The first element is taken even at a difference of 0, so `at` is valid for any tensor that
    // is not empty; of equals the first stays.
    if (d.at < 0 || relative > d.largest_relative) {
      d.at = i;
      d.largest_relative = relative;
    }
  }
  return d;
}

}  // namespace veldari::onednn_yolov5
