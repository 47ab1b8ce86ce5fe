#pragma once
// A detector for one of a run's workers, on the engine the run asks for.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "opencv_yolov5/blob_detector.hpp"
#include "opencv_yolov5/engine_kind.hpp"
#include "opencv_yolov5/model.hpp"
#include "util/error.hpp"

namespace veldari::megadetector {

struct LoadedDetector {
  std::unique_ptr<opencv_yolov5::BlobDetector> detector;
  cv::Size input_size;
  opencv_yolov5::Engine engine = opencv_yolov5::Engine::opencv;  // the one that runs it
  // Set when the oneDNN engine was asked for and refused the model: the sentence saying why,
  // and that OpenCV runs it instead.
  std::optional<std::string> warning;
};

// The engine that runs when `asked` is: with a CUDA device always OpenCV (its CUDA backend).
opencv_yolov5::Engine engine_for(opencv_yolov5::Engine asked, bool cuda_device);

// The detector for the model file under `settings` (its engine and thread count). With the
// oneDNN engine (and no CUDA device) the file is read by the oneDNN network; a model that
// engine refuses runs on OpenCV, said in `warning`. Failures are load_network's texts.
util::Result<LoadedDetector> load_detector(const std::filesystem::path& file,
                                           const opencv_yolov5::DetectSettings& settings);

// The same for a model OpenCV has loaded from `file` already (the run's first detector): that
// network runs when OpenCV is to run it, so this never fails.
LoadedDetector load_detector(const std::filesystem::path& file,
                             const opencv_yolov5::DetectSettings& settings,
                             opencv_yolov5::YoloModel network);

}  // namespace veldari::megadetector
