#pragma once
// How many detectors a run uses side by side, and how many threads each one gets.

#include <cstdint>

#include "engine/machine.hpp"
#include "opencv_yolov5/engine_kind.hpp"
#include "util/enum_names.hpp"

namespace veldari::engine {

// Where the detectors beyond the first run. OpenCV 4.6 runs one parallel loop per process at a
// time, so detectors in one process can each use only one processor while another loops;
// worker processes do not share that limit (docs/benchmarks.md). The first detector is always
// this process's own network.
enum class WorkerKind { process, thread };

// The names the command line uses.
inline constexpr util::EnumNames<WorkerKind, 2> WORKER_KIND_NAMES({
    {"process", WorkerKind::process},
    {"thread", WorkerKind::thread},
});

// Resident memory one detector needs for a model file of `model_bytes` bytes: the weights
// (held twice while OpenCV prepares them) and the layer outputs of a 1280 x 1280 pass. About
// 1.6 GB for the shipped model's size.
std::uint64_t worker_memory(std::uint64_t model_bytes);

struct WorkerChoice {
  int workers = 1;
  int threads = 1;
  // The first `wider` workers get threads + 1, so that every processor has a thread when the
  // processors do not share out evenly (15 over 6 workers: three of 3, three of 2).
  int wider = 0;
  int threads_of(int worker) const { return threads + (worker < wider ? 1 : 0); }
};

// Threads per detector when the run chooses: on the 15-processor development machine five
// detectors of three threads ran faster than six, seven or fifteen of fewer, and than three of
// five (docs/benchmarks.md): more passes at once compete for memory bandwidth. So did the
// oneDNN engine's, with three of five about as fast.
inline constexpr int THREADS_PER_WORKER = 3;

// Up to this many processors the oneDNN engine's detectors get one thread each: on 2 and on 4
// processors as many single-threaded detectors ran faster than fewer of several threads
// (docs/benchmarks.md).
inline constexpr int ONEDNN_ONE_THREAD_UP_TO = 4;

// The threads per detector the run chooses for `engine` on `cpus` processors.
int threads_per_worker(opencv_yolov5::Engine engine, int cpus);

// `workers` / `threads` of 0 are chosen. With a CUDA device one worker feeds the GPU. On the
// CPU the default is one worker per threads_per_worker(engine) processors (or per `threads`
// when that is given), rounded up, as many as half the available memory holds (never more),
// with the processors shared out over the workers' thread counts (`wider`). A worker count that
// is given is kept even when memory is short; a thread count that is given is used by every
// worker.
WorkerChoice choose_workers(const MachineShare& machine, std::uint64_t per_worker_memory, bool gpu,
                            int workers, int threads,
                            opencv_yolov5::Engine engine = opencv_yolov5::Engine::opencv);

}  // namespace veldari::engine
