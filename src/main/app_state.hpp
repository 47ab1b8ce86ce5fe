#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "structures/structures.hpp"

namespace veldari::app {

// The results of the latest completed run, shared between the commands.
struct App {
  std::string path;
  std::vector<structures::VeldariImageDetections> results;
};

class AppState {
 public:
  // Replaces path and results together (the end of a run).
  void store(std::string path, std::vector<structures::VeldariImageDetections> results) {
    std::lock_guard lock(mutex_);
    app_.path = std::move(path);
    app_.results = std::move(results);
  }
  // A copy of both fields, taken under one lock so they always come from the same run.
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

}  // namespace veldari::app
