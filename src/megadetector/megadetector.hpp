#pragma once
// Loading the MegaDetector model.

#include <filesystem>
#include <string>
#include <string_view>

#include "opencv_yolov5/model.hpp"
#include "util/error.hpp"

namespace veldari::megadetector {

inline constexpr int INPUT_WIDTH = 1280;
inline constexpr int INPUT_HEIGHT = 1280;
// Values per output row: four box values, the objectness, three class scores.
inline constexpr int OUTPUT_WIDTH = 8;

// Loads the MegaDetector network at `path` with the 1280x1280 input size. A path that does not
// exist fails with "Model file not found: {path}" (no code); any other failure is OpenCV's
// read error with its code.
util::Result<opencv_yolov5::YoloModel> load_model(const std::string& path);

// Loads the model file for one of a run's detectors (in the run's process, on a worker thread or
// in a worker process), with the one text for a model that cannot be loaded: "Cannot load the
// model {path}: {the reason on one line}".
util::Result<opencv_yolov5::YoloModel> load_network(const std::filesystem::path& file);

// "Model file not found: {what}", the one wording for a model file that is not there (`what`
// is its path, or the resource name when not even a path could be had).
std::string model_not_found(std::string_view what);

// Checks that the file at `path` is a network this program runs as the MegaDetector: it loads,
// declares one input of 1x3x1280x1280 (sizes given by name are taken as fitting), and has one
// output of rows of OUTPUT_WIDTH values for that input. The error says what does not fit.
util::Result<void> check_model(const std::string& path);

}  // namespace veldari::megadetector
