/*
 * Reads the raw output tensor of a forward pass as a list of boxes. first_output picks the tensor,
 * check_output validates its shape and type once, and decode_output relies on that to read rows
 * through plain pointers. Each row gives one candidate, however low its confidence;
 * filter_by_confidence drops the weak ones as a separate step.
 */
#include "opencv_yolov5/decode.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace veldari::opencv_yolov5 {
namespace {

util::Error out_of_bounds(int index, int length) {
  return util::Error(
      "Index: " + std::to_string(index) + " out of bounds: 0.." + std::to_string(length),
      cv::Error::StsOutOfRange);
}

// Each of x, y, width and height is clamped on its own; NaN becomes 0.
float clamp_unit(float v) {
  // NaN fails both range comparisons, so without the isnan test it would be returned unchanged.
  if (std::isnan(v) || v < 0.0f) return 0.0f;
  if (v > 1.0f) return 1.0f;
  return v;
}

}  // namespace

util::Result<cv::Mat> first_output(const std::vector<cv::Mat>& outputs) {
  if (outputs.empty()) return std::unexpected(out_of_bounds(0, 0));
  return outputs.front();
}

// For scores 0.2, 0.7, 0.7 the result is 1: the second 0.7 is not greater than the first.
std::uint32_t best_class(const float* scores, int count) {
  float best = 0.0f;
  std::uint32_t index = 0;
  for (int k = 0; k < count; ++k) {
    if (scores[k] > best) {
      best = scores[k];
      index = static_cast<std::uint32_t>(k);
    }
  }
  return index;
}

util::Result<OutputShape> check_output(const cv::Mat& output) {
  if (output.dims < 2) {
    return util::fail("Output tensor has " + std::to_string(output.dims) +
                          " dimension(s); a row count needs at least 2",
                      cv::Error::StsUnmatchedSizes);
  }
  OutputShape shape;
  // Must come before the type and dimension checks, so that a tensor without rows is an empty
  // result, not an error.
  if (output.size[1] <= 0) return shape;
  // The checks every value read would make, in the same order, done once for the whole tensor.
  if (output.type() != CV_32FC1) {
    return util::fail("Output tensor type is " + cv::typeToString(output.type()) + ", expected " +
                          cv::typeToString(CV_32FC1),
                      cv::Error::StsUnmatchedFormats);
  }
  if (output.dims != 3) {
    return util::fail(
        "Output tensor has " + std::to_string(output.dims) + " dimensions, expected 3",
        cv::Error::StsUnmatchedSizes);
  }
  if (output.size[0] < 1) return std::unexpected(out_of_bounds(0, output.size[0]));
  const int columns = output.size[2];
  // The index reported is the first one missing: four columns give "Index: 4 out of bounds: 0..4".
  // Exactly five columns pass, with no class scores.
  if (columns < 5) return std::unexpected(out_of_bounds(columns, columns));
  shape.rows = output.size[1];
  shape.columns = columns;
  return shape;
}

util::Result<std::vector<YoloDetection>> decode_output(const cv::Mat& output, cv::Size input_size) {
  const auto shape = check_output(output);
  if (!shape) return std::unexpected(shape.error());
  const int rows = shape->rows;
  const int columns = shape->columns;
  std::vector<YoloDetection> candidates;
  if (rows == 0) return candidates;

  const float in_w = static_cast<float>(input_size.width);
  const float in_h = static_cast<float>(input_size.height);
  candidates.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    // Index 0 is the first image of the batch; a larger batch passes check_output, but its other
    // images are not read.
    const float* row = output.ptr<float>(0, r);
    const float cx = row[0], cy = row[1], w = row[2], h = row[3];
    YoloDetection d;
    // Centre to top-left corner, then pixels to fractions: cx 320 and w 64 on a 640 wide input
    // give x = (320 - 32) / 640 = 0.45 and width 0.1.
    d.x = clamp_unit((cx - 0.5f * w) / in_w);
    d.y = clamp_unit((cy - 0.5f * h) / in_h);
    d.width = clamp_unit(w / in_w);
    d.height = clamp_unit(h / in_h);
    // The scores start after the four box values and the objectness, so 85 columns hold 80
    // classes, numbered from 0.
    d.class_index = best_class(row + 5, columns - 5);
    d.confidence = row[4];
    candidates.push_back(d);
  }
  return candidates;
}

std::vector<YoloDetection> filter_by_confidence(std::vector<YoloDetection> candidates,
                                                float minimum_confidence) {
  // The negated >= also removes NaN, which a plain < would keep.
  std::erase_if(candidates,
                [&](const YoloDetection& d) { return !(d.confidence >= minimum_confidence); });
  return candidates;
}

}  // namespace veldari::opencv_yolov5
