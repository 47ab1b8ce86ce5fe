/*
 * Tracks the runs in progress in a map keyed by ticket, under one mutex. begin() adds an entry,
 * set_counts() and stop_requested() use its ticket meanwhile, and end() removes it; an unknown
 * ticket is ignored.
 */
#include "main/run_control.hpp"

#include <utility>

namespace veldari::main {

void RunControl::set_activity_listener(std::function<void(bool running)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::uint64_t RunControl::begin() {
  std::lock_guard lock(mutex_);
  const std::uint64_t ticket = next_++;
  // Told under the lock, so that a start and an end of two runs reach it in their order.
  if (runs_.empty() && listener_) listener_(true);
  runs_.emplace(ticket, Run{});
  return ticket;
}

void RunControl::end(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  // A second end() of the same ticket stops here, so the listener is not told false twice.
  if (runs_.erase(ticket) == 0) return;
  if (runs_.empty() && listener_) listener_(false);
}

void RunControl::set_counts(std::uint64_t ticket, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  if (auto it = runs_.find(ticket); it != runs_.end()) {
    it->second.done = done;
    it->second.total = total;
  }
}

void RunControl::request_stop() {
  std::lock_guard lock(mutex_);
  // Marks the runs present now; one begun later starts with stop unset.
  for (auto& [ticket, run] : runs_) run.stop = true;
}

bool RunControl::stop_requested(std::uint64_t ticket) const {
  std::lock_guard lock(mutex_);
  const auto it = runs_.find(ticket);
  return it != runs_.end() && it->second.stop;
}

RunControl::Status RunControl::status() const {
  std::lock_guard lock(mutex_);
  Status s;
  if (runs_.empty()) return s;
  s.running = true;
  // Tickets grow, so the last key is the newest run still going.
  const Run& latest = runs_.rbegin()->second;
  s.done = latest.done;
  s.total = latest.total;
  return s;
}

}  // namespace veldari::main
