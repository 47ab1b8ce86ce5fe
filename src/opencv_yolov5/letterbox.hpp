#pragma once
// YOLOv5's letterbox: the image scaled to fit the network input with its aspect ratio kept, the
// rest filled with grey. Used by the yolov5 scoring rule (scoring.hpp).

#include <opencv2/core.hpp>

namespace veldari::opencv_yolov5 {

// The grey of the padding, in each channel.
inline constexpr int LETTERBOX_GREY = 114;

// Where the image lies in the letterboxed input.
struct Letterbox {
  cv::Size image;    // the decoded image
  cv::Size resized;  // round(W r) x round(H r), r = min(input width / W, input height / H)
  int left = 0;      // floor(horizontal padding / 2); the rest goes to the right
  int top = 0;       // floor(vertical padding / 2); the rest goes to the bottom
  cv::Size input;    // the network's input size
};

// The geometry for an image of `image` pixels (both sides > 0) and the input size `input`.
// Each side of the resized image is at least one pixel.
Letterbox letterbox_geometry(cv::Size image, cv::Size input);

// `image` resized to `box.resized` with OpenCV's linear interpolation (copied when the size is
// already right) and padded with grey to `box.input`, into `out`.
void letterbox_image(const cv::Mat& image, const Letterbox& box, cv::Mat& out);

}  // namespace veldari::opencv_yolov5
