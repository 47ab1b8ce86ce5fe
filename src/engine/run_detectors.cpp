/*
 * Turns a loaded network and a request into a running DetectPipeline. start_detectors measures the
 * machine, chooses workers and threads, and has run_detectors prepare the first detector, the
 * shared blob memory and a loader for the others. The pipeline's workers call that loader later,
 * on their own threads, so the loader owns copies of all it needs and shares a small locked count
 * of the starts under way. The first detector must be loaded before the loader is built, because
 * the engine it ended up with goes into the rules of the rest.
 */
#include "engine/run_detectors.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "build_info.hpp"
#include "detect_worker/worker_process.hpp"
#include "detect_worker/worker_program.hpp"
#include "megadetector/detector.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/backend.hpp"
#include "util/executable.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace veldari::engine {

namespace fs = std::filesystem;
namespace y = opencv_yolov5;
using Made = util::Result<DetectPipeline::Detector>;

namespace {

// A size that cannot be read counts as 0, which leaves only the fixed 64 MiB of worker_memory as
// the estimate per detector.
std::uint64_t file_size_or_zero(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

bool has_gpu() {
  try {
    return y::ComputeBackend::opencv().cuda_device_count() > 0;
  } catch (...) {
    return false;  // the model load has already asked and succeeded
  }
}

// "Up to 5 detectors of 3 threads for 15 processors and 11800 MB of memory available (about
// 1630 MB each)": what --verbose says of the choice.
std::string choice_text(const MachineShare& machine, std::uint64_t per_worker,
                        const WorkerChoice& choice) {
  constexpr std::uint64_t MB = 1000 * 1000;
  const auto count = [](int n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  return "Up to " + count(choice.workers, "detector") + " of " + count(choice.threads, "thread") +
         " for " + count(machine.cpus, "processor") + " and " +
         (machine.memory ? std::to_string(*machine.memory / MB) + " MB" : std::string("unknown")) +
         " of memory available (about " + std::to_string((per_worker + MB - 1) / MB) + " MB each)";
}

}  // namespace

RunDetectors run_detectors(y::YoloModel network, const fs::path& model_path, std::uint64_t need,
                           const WorkerChoice& choice, int workers, WorkerKind kind,
                           const y::DetectSettings& rules,
                           const detect_worker::WorkerDeadlines& deadlines,
                           std::uint32_t blob_slots) {
  RunDetectors out;
  // Copied now, because `network` is moved into the first detector below while the ring and the
  // worker processes still need the size.
  const cv::Size input_size = network.input_size;
  y::DetectSettings first_rules = rules;
  first_rules.threads = choice.threads_of(0);
  // The first detector settles the engine: when oneDNN does not run the model, none of the
  // others tries it again.
  megadetector::LoadedDetector first =
      megadetector::load_detector(model_path, first_rules, std::move(network));
  out.first = std::move(first.detector);
  out.engine_warning = std::move(first.warning);
  y::DetectSettings engine_rules = rules;
  engine_rules.engine = first.engine;
  out.engine = first.engine;

  std::optional<fs::path> program;
  // `program` stays empty for thread workers and for a single worker, which needs no other
  // process; below, an empty `program` means no ring and detectors loaded in this process.
  if (kind == WorkerKind::process && workers > 1) {
    if (const auto self = util::current_executable()) {
      program = detect_worker::worker_program_for(*self);
    }
    if (!program) {
      out.warning = std::string("The detector's worker program ") + build_info::WORKER_PROGRAM +
                    " was not found beside this program; the detectors run as threads of this "
                    "process, which uses the processors less well";
    }
  }
  if (program && blob_slots > 0) {
    // Without shared memory the blobs cross the workers' sockets: slower, the same results.
    auto ring = detect_worker::BlobRing::make(blob_slots, input_size);
    if (ring) {
      out.ring = std::move(*ring);
    } else {
      util::log::info("engine::run_detectors", ring.error().message);
    }
  }
  // Both ways of making a detector share this signature, so the memory check and thread numbering
  // in `more` are written once for the two.
  std::function<Made(const y::DetectSettings&, std::stop_token)> make;
  if (program) {
    // The captured `ring` shares ownership, so the shared memory lives at least as long as the
    // loader; it is null when no ring was made.
    make = [program = *program, path = util::path_text(model_path), input_size, deadlines,
            ring = out.ring](const y::DetectSettings& worker_rules, std::stop_token stop) -> Made {
      auto worker =
          detect_worker::WorkerProcess::start(program, detect_worker::Hello{path, worker_rules, {}},
                                              input_size, deadlines, std::move(stop), ring);
      if (!worker) return std::unexpected(std::move(worker.error()));
      return std::move(*worker);
    };
  } else {
    // The stop token is ignored here: a load in this process, once begun, runs to its end.
    make = [model_path](const y::DetectSettings& worker_rules, std::stop_token) -> Made {
      auto loaded = megadetector::load_detector(model_path, worker_rules);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      return std::move(loaded->detector);
    };
  }

  struct Starts {
    std::mutex mutex;
    int next = 1;      // worker 0 has the run's own network
    int starting = 0;  // detectors being started now
  };
  // Several workers may call this at once, and std::function may be copied, so the counts sit
  // behind a shared_ptr: every copy and call sees the same numbers.
  out.more = [make = std::move(make), need, choice, rules = engine_rules,
              starts = std::make_shared<Starts>()](std::stop_token stop) -> Made {
    y::DetectSettings worker_rules = rules;
    {
      std::lock_guard lock(starts->mutex);
      // Detectors still starting have not taken all their memory yet, so a whole one is subtracted
      // for each. With 3000 MB available, a need of 1630 MB and one starting, 1370 MB are left and
      // this start is refused. The floor of 0 keeps the unsigned subtraction from wrapping.
      MachineShare left = this_machine();
      const std::uint64_t held = need * static_cast<std::uint64_t>(starts->starting);
      if (left.memory) left.memory = *left.memory > held ? *left.memory - held : 0;
      // Returns before either count changes, so a refused worker uses up no number and holds back
      // no memory from later starts.
      if (auto shortage = short_of_memory(left, need)) return util::fail(*shortage);
      ++starts->starting;
      // Numbers follow the order of successful checks, not the pipeline's threads. With 15
      // processors over 6 workers, `threads` is 2 and `wider` 3: numbers 0 to 2 get three threads,
      // the rest two.
      worker_rules.threads = choice.threads_of(starts->next++);
    }
    // Made without the lock, so that detectors can start side by side; the lock is taken again
    // only to lower the count, whether a detector or an error came back.
    Made made = make(worker_rules, std::move(stop));
    std::lock_guard lock(starts->mutex);
    --starts->starting;
    return made;
  };
  return out;
}

StartedDetectors start_detectors(y::YoloModel network, const fs::path& model_file,
                                 std::uint64_t to_detect, const DetectorRequest& request) {
  const std::uint64_t per_worker = worker_memory(file_size_or_zero(model_file));
  const MachineShare machine = this_machine();
  const WorkerChoice choice = choose_workers(machine, per_worker, has_gpu(), request.workers,
                                             request.threads, request.rules.engine);
  util::log::info("engine::run_detectors", choice_text(machine, per_worker, choice));
  DetectPipeline::Settings settings;
  settings.scoring = request.rules.scoring;
  // Readers are added only while the detectors wait for blobs; more than the processors
  // would not make blobs faster.
  settings.readers = std::max(1, machine.cpus);
  // More workers than images would only load networks that never run.
  settings.workers = static_cast<int>(
      std::clamp<std::uint64_t>(to_detect, 1, static_cast<std::uint64_t>(choice.workers)));
  const cv::Size input_size = network.input_size;
  // The slot count comes from most_in_flight, so the workers and readers in `settings` must be set
  // before this call: 5 workers and 15 readers give 21 slots. The ring itself can only join
  // `settings` afterwards, ahead of the pipeline's construction.
  RunDetectors detectors =
      run_detectors(std::move(network), model_file, per_worker, choice, settings.workers,
                    request.kind, request.rules, request.deadlines,
                    static_cast<std::uint32_t>(DetectPipeline::most_in_flight(settings)));
  settings.ring = std::move(detectors.ring);
  StartedDetectors out;
  out.planned = settings.workers;
  out.warning = std::move(detectors.warning);
  out.engine_warning = std::move(detectors.engine_warning);
  out.engine = detectors.engine;
  out.pipeline = std::make_unique<DetectPipeline>(std::move(detectors.first), input_size,
                                                  std::move(detectors.more), settings);
  return out;
}

}  // namespace veldari::engine
