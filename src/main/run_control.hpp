#pragma once
// What the desktop knows of the runs going on: whether one is, how far it is, a stop request,
// and a listener told when the first run starts and the last one ends (the shell holds off
// suspend meanwhile). Every method may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace veldari::main {

class RunControl {
 public:
  struct Status {
    bool running = false;
    std::uint64_t done = 0;  // of the latest run started
    std::uint64_t total = 0;
  };

  // Called with true when a run starts while none was going, false when the last one ends,
  // on the run's thread and under the control's lock: it must only hand the news on (post it
  // to a queue), never block or call back. Set before the first run.
  void set_activity_listener(std::function<void(bool running)> listener);

  // A run starts; the ticket names it in the calls below.
  std::uint64_t begin();
  void end(std::uint64_t ticket);
  void set_counts(std::uint64_t ticket, std::uint64_t done, std::uint64_t total);
  // Asks every run going on now to stop after the image in hand.
  void request_stop();
  bool stop_requested(std::uint64_t ticket) const;

  Status status() const;

 private:
  struct Run {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool stop = false;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Run> runs_;
  std::uint64_t next_ = 1;
  std::function<void(bool)> listener_;
};

}  // namespace veldari::main
