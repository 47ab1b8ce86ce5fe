#pragma once
// The crop rule: the part of an upright image a detection box covers, made into the
// classifier's input size.

#include <opencv2/core.hpp>

#include "classifier/description.hpp"
#include "util/error.hpp"

namespace veldari::classifier {

// A detection box in fractions of the image's width and height (it may reach past the edges).
struct Box {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// The box in whole pixels: each edge rounded to the nearest pixel, at least one pixel wide and
// high. Not cut to the image.
cv::Rect box_pixels(const Box& box, cv::Size image);

// The region a crop covers, in the image's pixels (it may reach past the edges): the box
// itself for `stretch`; for `square`, the square about the box's centre whose side is the
// box's longer side grown by the margin on every side (side * (1 + 2 * margin), rounded).
cv::Rect crop_region(const Box& box, cv::Size image, const Crop& crop);

// Makes the crop of `box` from `image` (8-bit, 3 channels, BGR) at `size` into `out` (reused
// when it has that size already): the crop region resized with area averaging. With
// `stretch` the region is cut to the image first; with `square` the part outside the image is
// the fill colour, the part inside resized onto its place. Fails when the region holds no pixel
// of the image.
util::Result<void> make_crop(const cv::Mat& image, const Box& box, const Crop& crop, cv::Size size,
                             cv::Mat& out);

}  // namespace veldari::classifier
