#include "classifier/crop.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include <opencv2/imgproc.hpp>

#include "opencv_yolov5/cv_error.hpp"

namespace veldari::classifier {

namespace {

// A fraction of `side` as a whole pixel position. Boxes come from the detector and lie near the
// image; the clamp only keeps a wild value from overflowing the conversion.
int pixel(double fraction, int side) {
  const double limit = 4.0 * std::max(side, 1);
  return static_cast<int>(std::lround(std::clamp(fraction * side, -limit, limit)));
}

}  // namespace

cv::Rect box_pixels(const Box& box, cv::Size image) {
  const int left = pixel(box.x, image.width);
  const int top = pixel(box.y, image.height);
  const int right = std::max(left + 1, pixel(box.x + box.width, image.width));
  const int bottom = std::max(top + 1, pixel(box.y + box.height, image.height));
  return {left, top, right - left, bottom - top};
}

cv::Rect crop_region(const Box& box, cv::Size image, const Crop& crop) {
  const cv::Rect b = box_pixels(box, image);
  if (crop.rule == CropRule::stretch) return b;
  const int longer = std::max(b.width, b.height);
  const int side = std::max(1, static_cast<int>(std::lround(longer * (1.0 + 2.0 * crop.margin))));
  // About the box's centre; an odd difference puts the extra pixel on the right (bottom).
  const int x = static_cast<int>(std::floor((2.0 * b.x + b.width - side) / 2.0));
  const int y = static_cast<int>(std::floor((2.0 * b.y + b.height - side) / 2.0));
  return {x, y, side, side};
}

util::Result<void> make_crop(const cv::Mat& image, const Box& box, const Crop& crop, cv::Size size,
                             cv::Mat& out) {
  const cv::Rect region = crop_region(box, image.size(), crop);
  const cv::Rect inside = region & cv::Rect(0, 0, image.cols, image.rows);
  if (inside.empty()) return util::fail("The crop of the box holds no pixel of the image.");
  try {
    if (inside == region || crop.rule == CropRule::stretch) {
      cv::resize(image(inside), out, size, 0, 0, cv::INTER_AREA);
      return {};
    }
    out.create(size, CV_8UC3);
    out.setTo(cv::Scalar(crop.fill[2], crop.fill[1], crop.fill[0]));
    // Where the image's part of the square lands in the input, edges rounded to whole pixels.
    const double sx = static_cast<double>(size.width) / region.width;
    const double sy = static_cast<double>(size.height) / region.height;
    auto place = [](int from, int to, double scale, int limit) {
      int a = std::clamp(static_cast<int>(std::lround(from * scale)), 0, limit);
      int b = std::clamp(static_cast<int>(std::lround(to * scale)), 0, limit);
      if (b <= a) {  // a sliver of the image still shows as one pixel
        if (a == limit) --a;
        b = a + 1;
      }
      return std::pair{a, b};
    };
    const auto [x0, x1] = place(inside.x - region.x, inside.br().x - region.x, sx, size.width);
    const auto [y0, y1] = place(inside.y - region.y, inside.br().y - region.y, sy, size.height);
    cv::Mat target = out(cv::Rect(x0, y0, x1 - x0, y1 - y0));
    cv::resize(image(inside), target, target.size(), 0, 0, cv::INTER_AREA);
    return {};
  } catch (const cv::Exception& e) {
    return std::unexpected(opencv_yolov5::cv_error(e));
  } catch (const std::exception& e) {
    return std::unexpected(opencv_yolov5::other_error(e));
  }
}

}  // namespace veldari::classifier
