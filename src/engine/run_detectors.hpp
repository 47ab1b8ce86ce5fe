#pragma once
// The detectors of a run: how many, and how they start. The first is the network the run
// loaded, the others are made by the pipeline's workers, in worker processes (the default) or as
// threads of this process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "detect_worker/blob_ring.hpp"
#include "detect_worker/deadlines.hpp"
#include "engine/detect_pipeline.hpp"
#include "engine/worker_choice.hpp"
#include "opencv_yolov5/blob_detector.hpp"
#include "opencv_yolov5/model.hpp"

namespace veldari::engine {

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
  // Set when the oneDNN engine was asked for and does not run the model: every detector then
  // runs on OpenCV (megadetector::LoadedDetector::warning).
  std::optional<std::string> engine_warning;
  opencv_yolov5::Engine engine = opencv_yolov5::Engine::opencv;  // the one that runs
  // The shared memory the worker processes read their blobs from (DetectPipeline::Settings).
  std::shared_ptr<detect_worker::BlobRing> ring;
};

// `network` was loaded from `model_path`; a detector needs `per_worker_memory` bytes
// (worker_memory); `rules` are every detector's, their thread counts taken from `choice` by
// worker number.
// Worker processes are waited for as `deadlines` allow and, with `blob_slots`, read their blobs
// from shared memory of that many slots (one per image the pipeline may hold).
RunDetectors run_detectors(opencv_yolov5::YoloModel network,
                           const std::filesystem::path& model_path, std::uint64_t per_worker_memory,
                           const WorkerChoice& choice, int workers, WorkerKind kind,
                           const opencv_yolov5::DetectSettings& rules,
                           const detect_worker::WorkerDeadlines& deadlines = {},
                           std::uint32_t blob_slots = 0);

// What a run asks of its detectors.
struct DetectorRequest {
  opencv_yolov5::DetectSettings rules;  // every detector's; the thread counts are set per detector
  // Detectors side by side and OpenCV threads for each; 0 chooses from the machine
  // (choose_workers). The results do not depend on either.
  int workers = 0;
  int threads = 0;
  WorkerKind kind = WorkerKind::process;
  detect_worker::WorkerDeadlines deadlines;  // of worker processes
};

// A run's detectors at work.
struct StartedDetectors {
  std::unique_ptr<DetectPipeline> pipeline;
  int planned = 1;  // detectors chosen; fewer work when one cannot start or is lost
  std::optional<std::string> warning;                            // RunDetectors::warning
  std::optional<std::string> engine_warning;                     // RunDetectors::engine_warning
  opencv_yolov5::Engine engine = opencv_yolov5::Engine::opencv;  // RunDetectors::engine
};

// Chooses the detectors for a run over `to_detect` images (at least one, never more than the
// images) from the machine, the model file's size and `request`, and starts them: `network`,
// loaded from `model_file`, is the first, and the others start side by side while it works.
StartedDetectors start_detectors(opencv_yolov5::YoloModel network,
                                 const std::filesystem::path& model_file, std::uint64_t to_detect,
                                 const DetectorRequest& request);

}  // namespace veldari::engine
