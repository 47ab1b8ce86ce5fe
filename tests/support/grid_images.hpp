#pragma once
// Test images for runs over the grid fixture model, and the fixture models' files.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace veldari::test {

// What the grid model finds in a 1280x1280 image with one cell (row, col) in the colour.
enum class Cell { none, animal, human, vehicle };

// Writes a PNG (or JPEG, by extension) of 1280x1280 pixels, black except for cell (2, 3),
// which makes the grid model find one detection of the given kind.
inline void write_image(const std::filesystem::path& file, Cell cell = Cell::none) {
  std::filesystem::create_directories(file.parent_path());
  cv::Mat img(1280, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::Scalar bgr;
  switch (cell) {
    case Cell::animal:
      bgr = cv::Scalar(255, 255, 255);
      break;
    case Cell::human:
      bgr = cv::Scalar(255, 0, 255);
      break;
    case Cell::vehicle:
      bgr = cv::Scalar(0, 0, 255);
      break;
    case Cell::none:
      break;
  }
  if (cell != Cell::none) img(cv::Rect(3 * 160, 2 * 160, 160, 160)).setTo(bgr);
  if (!cv::imwrite(file.native(), img)) std::abort();
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

inline std::filesystem::path fixture(const char* name) {
  return std::filesystem::path(VELDARI_FIXTURE_DIR) / name;
}

// Whether the detection tests run on the oneDNN engine: ctest runs the groups that detect once
// on OpenCV and once more with VELDARI_TEST_ENGINE=onednn (veldari_add_gtest's PER_ENGINE).
inline bool test_on_onednn() {
  const char* engine = std::getenv("VELDARI_TEST_ENGINE");
  return engine != nullptr && std::string_view(engine) == "onednn";
}

// The grid model of the tests' engine: grid.onnx on OpenCV; on oneDNN grid_family.onnx, the
// same rows from node types that engine runs (it refuses grid.onnx's AveragePool).
inline std::filesystem::path grid_model() {
  return fixture(test_on_onednn() ? "grid_family.onnx" : "grid.onnx");
}

}  // namespace veldari::test
