/*
 * Reduces a display matrix to a quarter turn and applies such turns to frames; both functions
 * count counterclockwise, so 270 becomes OpenCV's single clockwise turn.
 */
#include "video/rotation.hpp"

#include <cmath>

#include <opencv2/core.hpp>

extern "C" {
#include <libavutil/display.h>
}

namespace veldari::video {

int display_rotation(const std::int32_t* matrix) {
  if (matrix == nullptr) return 0;
  const double degrees = av_display_rotation_get(matrix);
  if (!std::isfinite(degrees)) return 0;  // a matrix that scales to nothing
  const long quarter = std::lround(degrees / 90.0);
  // The remainder keeps its sign in C++: -90 degrees gives quarter -1, then 3, so 270.
  return static_cast<int>(((quarter % 4) + 4) % 4) * 90;
}

void rotate_frame(const cv::Mat& image, cv::Mat& out, int degrees) {
  switch (degrees) {
    case 90:
      cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE);
      return;
    case 180:
      cv::rotate(image, out, cv::ROTATE_180);
      return;
    case 270:
      cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE);
      return;
    default:
      // Shares the pixels of `image`, without a copy.
      out = image;
  }
}

}  // namespace veldari::video
