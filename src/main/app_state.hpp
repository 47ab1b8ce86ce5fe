#pragma once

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
};

// The results of the latest completed run, shared between the commands.
struct App : RunFacts {
  std::string path;
  std::vector<structures::VeldariImageDetections> results;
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
