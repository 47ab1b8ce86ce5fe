#pragma once
// The seam through which a desktop run keeps its work safe as it goes (checkpoints that let a
// stopped or cut off run continue). The core only states what it needs; the long-run module
// implements it (longrun::CheckpointStore), so that neither depends on the other.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "opencv_yolov5/engine_kind.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "run_hooks/run_hooks.hpp"
#include "util/error.hpp"

namespace veldari::run_hooks {

// What names the work of a run: a run with the same folder, model file, threshold, subfolder
// choice, scoring rule and engine continues it.
struct KeepRequest {
  std::string folder;  // as given to the run
  std::filesystem::path model;
  float confidence_threshold = 0.1f;
  bool recursive = true;
  opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness;
  opencv_yolov5::Engine engine = opencv_yolov5::Engine::opencv;
};

// One run whose records are being kept.
class KeptRun {
 public:
  virtual ~KeptRun() = default;
  // The run's hooks (records taken over from the saved work, saves as it goes), with
  // `should_stop` as the stop poll. The hooks refer to this object, which outlives the run.
  virtual RunHooks hooks(std::function<bool()> should_stop) = 0;
  // The run was stopped or cut short: saves what is done so that it can be continued.
  virtual util::Result<void> keep() = 0;
  // The run went through every image: the saved work is no longer needed.
  virtual util::Result<void> completed() = 0;
  // The first save during the run that failed (the run goes on; the saved work keeps what it
  // held before), if any.
  virtual std::optional<std::string> save_failure() const { return std::nullopt; }
  // Whether the saved work is still there to continue from (a failed save leaves it as it
  // was, unless it was removed meanwhile).
  virtual bool saved_work_remains() const { return true; }
  // What names the run's results wherever they are kept besides (the checks made on them): a
  // JSON text that is the same for every run with the same names, empty when there is none.
  virtual std::string results_identity() const { return {}; }
};

// What a host says at once when a save during the run fails (`failure` is the save's reason):
// the same words from the desktop and the command-line tool. `remains`: the checkpoint file is
// still there, as the last good save left it.
inline std::string save_failure_warning(const std::string& failure, bool remains) {
  return failure + (remains ? "; the run goes on, and the checkpoint keeps what it held before"
                            : "; the run goes on without a checkpoint, and if it stops it cannot "
                              "be continued");
}

// A run that was left unfinished.
struct UnfinishedRun {
  std::string key;  // names the saved work (for discarding)
  std::string folder;
  float confidence_threshold = 0.0f;
  bool recursive = true;
  opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness;
  opencv_yolov5::Engine engine = opencv_yolov5::Engine::opencv;
  std::uint64_t done = 0;   // images with records
  std::uint64_t total = 0;  // images in the folder now
};

class RunKeeper {
 public:
  virtual ~RunKeeper() = default;
  // Starts keeping the run `request` names, continuing the saved work of an earlier run with
  // the same names.
  virtual util::Result<std::unique_ptr<KeptRun>> open(const KeepRequest& request) = 0;
  // The unfinished run saved last for `model`, if any.
  virtual std::optional<UnfinishedRun> latest_unfinished(const std::filesystem::path& model) = 0;
  // Removes the saved work named `key`; an unknown key is no error.
  virtual util::Result<void> discard(const std::string& key) = 0;
};

}  // namespace veldari::run_hooks
