#include "engine/worker_choice.hpp"

#include <algorithm>

namespace veldari::engine {

std::uint64_t worker_memory(std::uint64_t model_bytes) {
  // Measured on the 570 MB random-weight P6 model: each network beyond the first added 1.54 GB
  // to the run's peak (docs/benchmarks.md).
  return model_bytes * 11 / 4 + (std::uint64_t{64} << 20);
}

int threads_per_worker(opencv_yolov5::Engine engine, int cpus) {
  if (engine == opencv_yolov5::Engine::onednn && cpus <= ONEDNN_ONE_THREAD_UP_TO) return 1;
  return THREADS_PER_WORKER;
}

WorkerChoice choose_workers(const MachineShare& machine, std::uint64_t per_worker_memory, bool gpu,
                            int workers, int threads, opencv_yolov5::Engine engine) {
  const int cpus = std::max(1, machine.cpus);
  WorkerChoice c;
  if (workers > 0) {
    c.workers = workers;
  } else if (gpu) {
    c.workers = 1;
  } else {
    const int each = threads > 0 ? threads : threads_per_worker(engine, cpus);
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

}  // namespace veldari::engine
