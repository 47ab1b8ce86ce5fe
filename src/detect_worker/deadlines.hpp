#pragma once
// How long the run waits for a worker process before it counts the worker as lost: a stalled
// worker (stopped, swapped out for good, stuck in the kernel) must not hold the run for ever.
// The figures and why they are what they are: docs/benchmarks.md.

#include <algorithm>
#include <chrono>
#include <optional>

namespace veldari::detect_worker {

struct WorkerDeadlines {
  // From the worker's start until it has loaded the network and said so.
  std::chrono::milliseconds load = std::chrono::minutes(5);
  // Per image, from the request until its answer: `pass_multiple` times the slowest image the
  // worker has answered so far, never less than `pass_floor`. Before its first answer the load
  // limit (a first pass faults in the layers' memory and may take far longer than the next).
  std::chrono::milliseconds pass_floor = std::chrono::seconds(60);
  int pass_multiple = 10;

  // `slowest`: none before the first answer.
  std::chrono::milliseconds pass_limit(
      std::optional<std::chrono::steady_clock::duration> slowest) const {
    if (!slowest) return std::max(load, pass_floor);
    const auto scaled =
        std::chrono::ceil<std::chrono::milliseconds>(*slowest) * std::max(1, pass_multiple);
    return std::max(pass_floor, scaled);
  }
};

}  // namespace veldari::detect_worker
