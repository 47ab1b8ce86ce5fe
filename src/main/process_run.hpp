#pragma once
// The processing run: the body of the `process` command.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/worker_choice.hpp"
#include "main/app_state.hpp"
#include "main/eta_estimator.hpp"
#include "main/host.hpp"
#include "main/resources.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::app {

inline constexpr float NMS_THRESHOLD = 0.45f;

struct RunRequest {
  std::string path;  // the folder, as sent
  float confidence_threshold = 0.1f;
  bool recursive = true;
  opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness;
  // When set, this model file is used instead of resolving MODEL_RESOURCE through the host
  // (resolve_model in main/resources.hpp).
  std::optional<std::filesystem::path> model_path;
  // Detectors working side by side and OpenCV threads for each; 0 chooses from the machine
  // (engine::choose_workers). The results do not depend on either.
  int workers = 0;
  int threads = 0;
  // Where the detectors beyond the first run. Worker processes need the worker program
  // (detect_worker::worker_program_for); without it they run as threads, which the run says
  // once.
  engine::WorkerKind worker_kind = engine::WorkerKind::process;
};

// Optional hooks for long runs (the command-line tool's checkpoints). All may be empty.
struct RunHooks {
  // Called after discovery for each image (full path text); the run keeps only those for which
  // it returns true (one shard of a sharded run). Empty: every image.
  std::function<bool(const std::string& image_path)> include_image;
  // Called after discovery with the full image list; returns records already known for a
  // prefix-independent subset of images (looked up by full path text) that are not run again.
  std::function<std::optional<structures::VeldariImageDetections>(const std::string& image_path)>
      previous_record;
  // Called after each record is appended (including reused ones), with the list so far. Records
  // are appended in listing order, each once all images before it are done.
  std::function<void(const std::vector<structures::VeldariImageDetections>& so_far)> on_record;
  // Polled before each image is handed to a detector; returning true ends the run early with
  // an "interrupted" error (results are not stored) once the images being detected are done.
  std::function<bool()> should_stop;
  // Called after discovery when sub-folders or entries could not be read and were skipped,
  // with their sentences (`Cannot list folder "P": reason`).
  std::function<void(const std::vector<std::string>& skipped)> on_skipped;
};

// Runs the whole job: discovery, model load, one detection per image (on several workers at
// once, see engine::DetectPipeline), store into `state`, final event, notification. Fails (with no
// further events) when the folder cannot be listed or the model cannot be found or loaded. A
// detector that cannot be started or whose process ends is said once in a "run-warning" event
// and the run goes on with the others.
util::Result<void> run_processing(const RunRequest& request, Host& host, AppState& state,
                                  const RunHooks& hooks = {});

// The notification's body: "Processed {total} images." or, when some images could not be read,
// "Processed {total} images; {unread} could not be read."
std::string processed_text(std::uint64_t total, std::uint64_t unread);

// The same with the clock of the time estimate supplied (tests).
util::Result<void> run_processing(const RunRequest& request, Host& host, AppState& state,
                                  const RunHooks& hooks, const EtaEstimator::Now& now);

}  // namespace veldari::app
