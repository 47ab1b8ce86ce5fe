#pragma once
// The part of the machine a run may use: its processors and the memory left, read when the run
// chooses its detectors and again before each one beyond the first starts.

#include <cstdint>
#include <optional>
#include <string>

namespace veldari::engine {

// The part of the machine this process may use.
struct MachineShare {
  int cpus = 1;                         // processors in the affinity mask
  std::optional<std::uint64_t> memory;  // bytes available (MemAvailable, the cgroup limits)
};

// Read from the system now.
MachineShare this_machine();

// Why the machine cannot take one more detector of `per_worker_memory` bytes now: "Not enough
// memory for another detector: 900 MB available, about 1630 MB needed". Nothing when it can or
// when the available memory is unknown.
std::optional<std::string> short_of_memory(const MachineShare& machine,
                                           std::uint64_t per_worker_memory);

}  // namespace veldari::engine
