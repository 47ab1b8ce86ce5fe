/*
 * Computes how an image fits inside the network input, then draws it there with grey around it.
 */
#include "opencv_yolov5/letterbox.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace veldari::opencv_yolov5 {

Letterbox letterbox_geometry(cv::Size image, cv::Size input) {
  // The smaller ratio wins so both sides fit: 1920 x 1080 into 640 x 640 gives r = 1/3, a 640 x
  // 360 image and top = 140.
  const double r = std::min(static_cast<double>(input.width) / image.width,
                            static_cast<double>(input.height) / image.height);
  const auto side = [r](int length, int limit) {
    // A very thin image could round to zero pixels, which cv::resize refuses; the upper limit
    // keeps the padding from going negative.
    return std::clamp(static_cast<int>(std::lround(length * r)), 1, limit);
  };
  Letterbox box;
  box.image = image;
  box.resized = cv::Size(side(image.width, input.width), side(image.height, input.height));
  box.left = (input.width - box.resized.width) / 2;
  box.top = (input.height - box.resized.height) / 2;
  box.input = input;
  return box;
}

void letterbox_image(const cv::Mat& image, const Letterbox& box, cv::Mat& out) {
  cv::Mat resized;
  if (image.size() == box.resized) {
    resized = image;
  } else {
    cv::resize(image, resized, box.resized, 0, 0, cv::INTER_LINEAR);
  }
  // Taking the remainder gives an odd padding's extra pixel to this side, so the output is exactly
  // the input size.
  const int right = box.input.width - box.resized.width - box.left;
  const int bottom = box.input.height - box.resized.height - box.top;
  cv::copyMakeBorder(resized, out, box.top, bottom, box.left, right, cv::BORDER_CONSTANT,
                     cv::Scalar::all(LETTERBOX_GREY));
}

}  // namespace veldari::opencv_yolov5
