#pragma once
// The detectors of a run: the first is the network the run loaded, the others are made by the
// pipeline's workers, in worker processes (the default) or as threads of this process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "main/detect_pipeline.hpp"
#include "main/worker_choice.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "opencv_yolov5/model.hpp"

namespace veldari::app {

struct RunDetectors {
  DetectPipeline::Detector first;
  // Makes the detector of worker 1, 2, ... in the order called. Each one starts after a look at
  // the memory left, counting a whole detector for each one still starting (its memory is not
  // all taken yet): when the machine has less than at the choice, the run goes on with fewer
  // detectors instead of calling in the kernel's out-of-memory killer.
  DetectPipeline::Loader more;
  // Set when worker processes were asked for with more than one worker but the worker program
  // is not there: the detectors then run as threads.
  std::optional<std::string> warning;
};

// `network` was loaded from `model_path`; a detector needs `per_worker_memory` bytes
// (worker_memory); `rules` are every detector's, their thread counts taken from `choice` by
// worker number.
RunDetectors run_detectors(opencv_yolov5::YoloModel network,
                           const std::filesystem::path& model_path, std::uint64_t per_worker_memory,
                           const WorkerChoice& choice, int workers, WorkerKind kind,
                           const opencv_yolov5::DetectSettings& rules);

}  // namespace veldari::app
