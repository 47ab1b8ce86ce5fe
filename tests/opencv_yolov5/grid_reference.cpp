/*
 * Works out on the CPU the rows expected from a grid model, and makes pictures to feed it.
 * grid_rows stretches the image to 1280x1280, averages each 160-pixel cell and weighs the mean
 * colour into scores; the boxes depend on the cell's position alone. image_with_cell uses the same
 * layout, so its cells need no scaling.
 */
#include "grid_reference.hpp"

#include <array>

#include <opencv2/imgproc.hpp>

namespace veldari::test {
namespace {
constexpr int INPUT = 1280;
constexpr int GRID = 8;
constexpr int CELL = INPUT / GRID;
constexpr float BOX = 480.0f;

struct Weights {
  double r, g, b, bias;
};
// Objectness, then the class scores, as in make_models.py.
constexpr std::array<Weights, 5> SCORES = {{
    {1.0, 0.0, 0.0, 0.0},
    {0.0, 1.0, 0.0, 0.0},
    {0.0, 0.0, 1.0, 0.0},
    {1.0, 0.0, 0.0, -0.5},
    {0.0, 0.0, 1.5, -0.4},
}};
}  // namespace

// At most 9 columns: four box values and the five entries of SCORES.
cv::Mat grid_rows(const cv::Mat& bgr_image, int columns) {
  cv::Mat resized;
  cv::resize(bgr_image, resized, cv::Size(INPUT, INPUT), 0, 0, cv::INTER_LINEAR);
  const int sizes[] = {1, GRID * GRID, columns};
  cv::Mat rows(3, sizes, CV_32F, cv::Scalar(0));
  for (int cr = 0; cr < GRID; ++cr) {
    for (int cc = 0; cc < GRID; ++cc) {
      const cv::Scalar sum = cv::sum(resized(cv::Rect(cc * CELL, cr * CELL, CELL, CELL)));
      // Scales the mean to 0..1; a white cell gives 1.
      const double n = 255.0 * CELL * CELL;
      const double b = sum[0] / n, g = sum[1] / n, r = sum[2] / n;
      float* row = rows.ptr<float>(0, cr * GRID + cc);
      const float values[4] = {(static_cast<float>(cc) + 0.5f) * CELL,
                               (static_cast<float>(cr) + 0.5f) * CELL, BOX, BOX};
      for (int k = 0; k < columns; ++k) {
        if (k < 4) {
          row[k] = values[k];
        } else {
          const Weights& w = SCORES[k - 4];
          // A pure red cell gives 1, 0, 0, 0.5 and -0.4.
          row[k] = static_cast<float>(w.r * r + w.g * g + w.b * b + w.bias);
        }
      }
    }
  }
  return rows;
}

std::string fixture(const std::string& name) {
  return std::string(VELDARI_FIXTURE_DIR) + "/" + name;
}

cv::Mat image_with_cell(int row, int col, cv::Scalar bgr) {
  cv::Mat image(INPUT, INPUT, CV_8UC3, cv::Scalar(0, 0, 0));
  image(cv::Rect(col * CELL, row * CELL, CELL, CELL)).setTo(bgr);
  return image;
}

}  // namespace veldari::test
