/*
 * Reads the processors and memory this process may use afresh at each call, and words the refusal
 * when that memory is less than one more detector needs.
 */
#include "engine/machine.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "engine/cgroup_memory.hpp"

namespace veldari::engine {
namespace {

std::optional<std::uint64_t> mem_available() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

MachineShare this_machine() {
  MachineShare m;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) m.cpus = std::max(1, CPU_COUNT(&set));
  m.memory = mem_available();
  // The smaller of the system's figure and the cgroup's room counts; either one alone serves when
  // the other is unknown.
  if (auto room = cgroup_memory_room()) m.memory = m.memory ? std::min(*m.memory, *room) : *room;
  return m;
}

std::optional<std::string> short_of_memory(const MachineShare& machine,
                                           std::uint64_t per_worker_memory) {
  if (!machine.memory || *machine.memory >= per_worker_memory) return std::nullopt;
  constexpr std::uint64_t MB = 1000 * 1000;
  // What is available is rounded down and the need up, so the first figure always reads smaller
  // than the second.
  return "Not enough memory for another detector: " + std::to_string(*machine.memory / MB) +
         " MB available, about " + std::to_string((per_worker_memory + MB - 1) / MB) + " MB needed";
}

}  // namespace veldari::engine
