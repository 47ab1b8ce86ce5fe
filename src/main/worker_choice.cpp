#include "main/worker_choice.hpp"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace veldari::app {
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

// The room left under a cgroup memory limit (v2, else v1), when there is one.
std::optional<std::uint64_t> cgroup_room() {
  auto read_number = [](const char* path) -> std::optional<std::uint64_t> {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max") return std::nullopt;
    try {
      return std::stoull(text);
    } catch (...) {
      return std::nullopt;
    }
  };
  for (auto [limit, usage] :
       {std::pair{"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.current"},
        std::pair{"/sys/fs/cgroup/memory/memory.limit_in_bytes",
                  "/sys/fs/cgroup/memory/memory.usage_in_bytes"}}) {
    const auto l = read_number(limit);
    const auto u = read_number(usage);
    // cgroup v1 reports "no limit" as a number near 2^63.
    if (l && u && *l < (std::uint64_t{1} << 60)) return *l > *u ? *l - *u : 0;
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
  if (auto room = cgroup_room()) m.memory = m.memory ? std::min(*m.memory, *room) : *room;
  return m;
}

std::uint64_t worker_memory(std::uint64_t model_bytes) {
  // Measured on the 570 MB random-weight P6 model: each network beyond the first added 1.54 GB
  // to the run's peak (docs/benchmarks.md).
  return model_bytes * 11 / 4 + (std::uint64_t{64} << 20);
}

WorkerChoice choose_workers(const MachineShare& machine, std::uint64_t per_worker_memory, bool gpu,
                            int workers, int threads) {
  const int cpus = std::max(1, machine.cpus);
  WorkerChoice c;
  if (workers > 0) {
    c.workers = workers;
  } else if (gpu) {
    c.workers = 1;
  } else {
    const int each = threads > 0 ? threads : THREADS_PER_WORKER;
    c.workers = (cpus + each - 1) / each;
    if (machine.memory && per_worker_memory > 0) {
      // Half of the available memory at most: the rest of the machine goes on allocating while
      // the run loads its networks (a benchmark at seven eighths was ended by the kernel's
      // out-of-memory killer when other work grew).
      const std::uint64_t usable = *machine.memory / 2;
      const auto fit = static_cast<int>(std::min<std::uint64_t>(
          usable / per_worker_memory, static_cast<std::uint64_t>(c.workers)));
      c.workers = std::max(1, fit);
    }
  }
  if (threads > 0) {
    c.threads = threads;
  } else {
    c.threads = std::max(1, cpus / c.workers);
    if (c.workers < cpus) c.wider = cpus % c.workers;
  }
  return c;
}

std::optional<std::string> short_of_memory(const MachineShare& machine,
                                           std::uint64_t per_worker_memory) {
  if (!machine.memory || *machine.memory >= per_worker_memory) return std::nullopt;
  constexpr std::uint64_t MB = 1000 * 1000;
  return "Not enough memory for another detector: " + std::to_string(*machine.memory / MB) +
         " MB available, about " + std::to_string((per_worker_memory + MB - 1) / MB) + " MB needed";
}

}  // namespace veldari::app
