#pragma once
// The turn a player gives a video's frames: phones and some cameras store the picture as the
// sensor saw it and put the turn in the container (a display matrix).

#include <cstdint>

#include <opencv2/core.hpp>

namespace veldari::video {

// The counterclockwise turn of the display matrix `matrix` (3 x 3, as FFmpeg gives it; none for
// no matrix) to the nearest quarter turn: 0, 90, 180 or 270. A mirroring in the matrix is not
// applied (players do not apply it either).
int display_rotation(const std::int32_t* matrix);

// `image` turned counterclockwise by `degrees` (0, 90, 180 or 270) into `out`; the same
// pixels when 0.
void rotate_frame(const cv::Mat& image, cv::Mat& out, int degrees);

}  // namespace veldari::video
