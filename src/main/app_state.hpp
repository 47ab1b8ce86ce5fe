#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "opencv_yolov5/engine_kind.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "structures/structures.hpp"
#include "util/file_stamp.hpp"

namespace veldari::main {

// What a run knows about its records besides the records themselves.
struct RunFacts {
  // Each record's file as the run found it (none where it could not be examined); empty when
  // the run kept none. The review screen shows a file only while it still has this stamp.
  std::vector<std::optional<util::FileStamp>> stamps;
  float confidence_threshold = 0.1f;
  opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness;  // the rule of the run
  opencv_yolov5::Engine engine = opencv_yolov5::Engine::opencv;  // the run's engine, as asked
  double seconds = 0.0;                                          // how long the run took
  // What names these results for their checks (review_checks.hpp): the JSON text of the run's
  // identity or of the batch file's; empty when no journal keeps them.
  std::string identity;
  // Results opened from a batch file (open_results.hpp): each record's name there, which its
  // checks are kept under (empty for a run's results: the path relative to the folder), each
  // image's `datetime`, the detector's recommended threshold and the file itself.
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> datetimes;
  std::optional<double> start_confidence;
  std::optional<std::filesystem::path> batch_file;
};

// The results of the latest completed run, shared between the commands.
struct App : RunFacts {
  std::string path;
  std::vector<structures::VeldariImageDetections> results;
  // Counts the stores: what is worked out for one set of results (their checks) knows when it
  // belongs to another.
  std::uint64_t generation = 0;
};

class AppState {
 public:
  // Replaces everything together (the end of a run).
  void store(std::string path, std::vector<structures::VeldariImageDetections> results,
             RunFacts facts = {}) {
    std::lock_guard lock(mutex_);
    app_.path = std::move(path);
    app_.results = std::move(results);
    static_cast<RunFacts&>(app_) = std::move(facts);
    ++app_.generation;
  }
  // A copy of the whole record, taken under one lock so that it all comes from the same run.
  App snapshot() const {
    std::lock_guard lock(mutex_);
    return app_;
  }
  // Calls `f` with the record under the lock and returns its result: for taking a converted
  // copy without copying the whole list first. `f` must not block or take other locks.
  template <class F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(static_cast<const App&>(app_));
  }

 private:
  mutable std::mutex mutex_;
  App app_;
};

}  // namespace veldari::main
