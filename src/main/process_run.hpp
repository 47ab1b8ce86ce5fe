#pragma once
// The processing run: the body of the `process` command.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "detect_worker/deadlines.hpp"
#include "engine/worker_choice.hpp"
#include "main/app_state.hpp"
#include "main/eta_estimator.hpp"
#include "main/host.hpp"
#include "main/resources.hpp"
#include "opencv_yolov5/engine_kind.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "run_hooks/run_hooks.hpp"
#include "util/error.hpp"

namespace veldari::main {

inline constexpr float NMS_THRESHOLD = 0.45f;

struct RunRequest {
  std::string path;  // the folder, as sent
  float confidence_threshold = 0.1f;
  bool recursive = true;
  opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness;
  // What runs the network (megadetector::load_detector: OpenCV with a CUDA device, and in
  // oneDNN's place when it does not run the model, said once in a "run-warning").
  opencv_yolov5::Engine engine = opencv_yolov5::DEFAULT_ENGINE;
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
  // How long worker processes are waited for before they count as lost.
  detect_worker::WorkerDeadlines deadlines;
  // What names the results for their checks (RunFacts::identity), when a keeper gives it.
  std::string results_identity;
};

// Runs the whole job: discovery, model load, one detection per image (on several workers at
// once, see engine::DetectPipeline), store into `state`, then Host::run_complete and the
// notification. The host hears Host::model_loading before the model loads and Host::progress for
// each image handed to a detector. Fails (with no further reports) when the folder cannot be
// listed or the model cannot be found or loaded. A detector that cannot be started or whose
// process ends is said once through Host::run_warning and the run goes on with the others.
util::Result<void> run_processing(const RunRequest& request, Host& host, AppState& state,
                                  const run_hooks::RunHooks& hooks = {});

// The notification's body: "Processed {total} images." or, when some images could not be read,
// "Processed {total} images; {unread} could not be read."
std::string processed_text(std::uint64_t total, std::uint64_t unread);

// The same with the clock of the time estimate supplied (tests).
util::Result<void> run_processing(const RunRequest& request, Host& host, AppState& state,
                                  const run_hooks::RunHooks& hooks, const EtaEstimator::Now& now);

}  // namespace veldari::main
