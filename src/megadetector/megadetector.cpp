/*
 * Loads the model through OpenCV and checks whether a file can serve as this program's detector.
 * load_network() wraps load_model() and folds its error into one line, while check_model() first
 * compares the input that the file itself declares and only then has OpenCV load the network and
 * work out its output shape. The checks run from the file inwards, so the error names the first
 * thing that does not fit.
 */
#include "megadetector/megadetector.hpp"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/dnn.hpp>

#include "megadetector/onnx_inputs.hpp"
#include "opencv_yolov5/cv_error.hpp"
#include "util/utf8.hpp"

namespace veldari::megadetector {

std::string model_not_found(std::string_view what) {
  return "Model file not found: " + std::string(what);
}

util::Result<opencv_yolov5::YoloModel> load_model(const std::string& path) {
  // A missing file gets a plain message of its own; every other failure (unreadable, truncated,
  // not ONNX) is OpenCV's read error, passed on unchanged.
  std::error_code ec;
  // Only a definite "not there" counts. When the check itself fails, `ec` is set and OpenCV gets
  // to try the file and report its own error.
  if (!std::filesystem::exists(std::filesystem::path(path), ec) && !ec) {
    return util::fail(model_not_found(path));
  }
  return opencv_yolov5::YoloModel::new_from_file(path, INPUT_WIDTH, INPUT_HEIGHT);
}

util::Result<opencv_yolov5::YoloModel> load_network(const std::filesystem::path& file) {
  auto model = load_model(util::path_text(file));
  if (!model) {
    return util::fail("Cannot load the model " + util::path_text(file) + ": " +
                      opencv_yolov5::one_line(std::move(model.error().message)));
  }
  return model;
}

namespace {

// Sizes that are not fixed are negative and print as a question mark: {1, 3, -1, -1} gives
// 1x3x?x?.
std::string shape_text(const std::vector<std::int64_t>& dims) {
  std::string text;
  for (std::int64_t d : dims) {
    if (!text.empty()) text += "x";
    text += d < 0 ? "?" : std::to_string(d);
  }
  return text.empty() ? "of no fixed shape" : text;
}

// The ranks have to be equal, but a negative size in `dims` matches any wanted size, so 1x3x?x?
// fits 1x3x1280x1280 and 1x3x640x640 does not.
bool fits(const std::vector<std::int64_t>& dims, const std::vector<std::int64_t>& wanted) {
  if (dims.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (dims[i] >= 0 && dims[i] != wanted[i]) return false;
  }
  return true;
}

}  // namespace

util::Result<void> check_model(const std::string& path) {
  const std::vector<std::int64_t> wanted = {1, 3, INPUT_HEIGHT, INPUT_WIDTH};
  auto inputs = read_onnx_inputs(path);
  if (!inputs) {
    std::error_code ec;
    // Asked only after reading has failed, to tell a missing file from one that is no ONNX model.
    if (!std::filesystem::exists(std::filesystem::path(path), ec) && !ec) {
      return util::fail(model_not_found(path));
    }
    return util::fail(path + " " + inputs.error().message);
  }
  if (inputs->size() != 1) {
    return util::fail(path + " has " + std::to_string(inputs->size()) +
                      " inputs; the MegaDetector has one");
  }
  if (!fits(inputs->front().dims, wanted)) {
    return util::fail(path + " takes an input of " + shape_text(inputs->front().dims) +
                      "; the MegaDetector v5a model takes " + shape_text(wanted));
  }
  auto model = load_model(path);
  if (!model) return util::fail(path + " cannot be loaded: " + model.error().message);
  try {
    const auto outputs = model->net.getUnconnectedOutLayersNames();
    if (outputs.size() != 1) {
      return util::fail(path + " has " + std::to_string(outputs.size()) +
                        " outputs; the MegaDetector has one");
    }
    std::vector<cv::dnn::MatShape> in_shapes, out_shapes;
    // Works out shapes from the layer graph without a forward pass; layers that cannot take this
    // input make OpenCV throw, which the catch below turns into an error.
    model->net.getLayerShapes(cv::dnn::MatShape{1, 3, INPUT_HEIGHT, INPUT_WIDTH},
                              model->net.getLayerId(outputs.front()), in_shapes, out_shapes);
    const cv::dnn::MatShape shape = out_shapes.empty() ? cv::dnn::MatShape{} : out_shapes.front();
    // The number of rows is left open, since it follows from the input size: 1x102000x8 passes,
    // 1x102000x85 does not.
    if (shape.size() != 3 || shape[0] != 1 || shape[2] != OUTPUT_WIDTH) {
      return util::fail(path + " gives an output of " +
                        shape_text(std::vector<std::int64_t>(shape.begin(), shape.end())) +
                        "; the MegaDetector v5a model gives 1xNx" + std::to_string(OUTPUT_WIDTH) +
                        ": rows of four box values, objectness and three class scores");
    }
  } catch (const cv::Exception& e) {
    return util::fail(path + " cannot run on a " + shape_text(wanted) + " input: " + e.msg);
  }
  return {};
}

}  // namespace veldari::megadetector
