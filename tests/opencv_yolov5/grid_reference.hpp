#pragma once
// What the fixture grid models (tests/fixtures/make_models.py) compute, done here on the CPU.

#include <string>

#include <opencv2/core.hpp>

namespace veldari::test {

// The rows a grid model with `columns` output columns (4, 5, 8 or 9) gives for a decoded BGR
// image: a 1 x 64 x columns float tensor.
cv::Mat grid_rows(const cv::Mat& bgr_image, int columns);

std::string fixture(const std::string& name);

// A 1280x1280 black image with one cell (row, col of the 8x8 grid) filled with `bgr`.
cv::Mat image_with_cell(int row, int col, cv::Scalar bgr);

}  // namespace veldari::test
