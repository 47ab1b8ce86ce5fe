#pragma once
// The seams through which a run's records are kept as it goes, shared by the core (which calls
// them) and the long-run module (which provides them) without either knowing the other: the
// run's hooks, and the keeper of a desktop run (run_keeper.hpp).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "structures/structures.hpp"

namespace veldari::run_hooks {

// Optional hooks of a run (main::run_processing) for long runs: checkpoints, shards, the stop of
// an interrupted run. All may be empty.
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
  // The time, in seconds, that the run's earlier segments took (a continued run's checkpoint
  // keeps it): the run's time counts it as well as its own.
  double earlier_seconds = 0.0;
};

}  // namespace veldari::run_hooks
