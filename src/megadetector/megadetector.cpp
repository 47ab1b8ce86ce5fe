#include "megadetector/megadetector.hpp"

#include <filesystem>
#include <system_error>

namespace veldari::megadetector {

std::string model_not_found(std::string_view what) {
  return "Model file not found: " + std::string(what);
}

util::Result<opencv_yolov5::YoloModel> load_model(const std::string& path) {
  // A missing file gets a plain message of its own; every other failure (unreadable, truncated,
  // not ONNX) is OpenCV's read error, passed on unchanged.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(path), ec) && !ec) {
    return util::fail(model_not_found(path));
  }
  return opencv_yolov5::YoloModel::new_from_file(path, INPUT_WIDTH, INPUT_HEIGHT);
}

}  // namespace veldari::megadetector
