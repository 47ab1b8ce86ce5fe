#pragma once
// Turning the network's output tensor into candidates, and the confidence filter.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "opencv_yolov5/detections.hpp"
#include "util/error.hpp"

namespace veldari::opencv_yolov5 {

// The first tensor of a forward pass; an empty list is an out-of-range error (code -211).
util::Result<cv::Mat> first_output(const std::vector<cv::Mat>& outputs);

// The row and column counts of a 1 x N x C output after the checks every value read makes:
// fewer than two dimensions is a -209 error; with N = 0 nothing else is checked (columns 0);
// otherwise the tensor must be 32-bit float (-205), have three dimensions (-209) and hold the
// indexes read (-211, e.g. fewer than five columns).
struct OutputShape {
  int rows = 0;
  int columns = 0;
};
util::Result<OutputShape> check_output(const cv::Mat& output);

// Position of the first highest of `count` class scores, starting from a best of 0.0 at index 0;
// a score must be strictly greater to win, so NaN, ties and scores <= 0 never move it.
std::uint32_t best_class(const float* scores, int count);

// Decodes every row of a 1 x N x C output (columns cx, cy, w, h, objectness, class scores) in row
// order. N is read from dimension 1; with N = 0 nothing is read and the list is empty. Otherwise
// the tensor must be 32-bit float (-205), have three dimensions (-209), and hold the indexes
// read (-211, e.g. fewer than five columns). Fewer than two dimensions is a -209 error.
util::Result<std::vector<YoloDetection>> decode_output(const cv::Mat& output, cv::Size input_size);

// The candidates whose confidence is at least `minimum_confidence`, in order (NaN never passes).
std::vector<YoloDetection> filter_by_confidence(std::vector<YoloDetection> candidates,
                                                float minimum_confidence);

}  // namespace veldari::opencv_yolov5
