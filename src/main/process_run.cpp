#include "main/process_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/detect_pipeline.hpp"
#include "engine/run_detectors.hpp"
#include "exports/number_format.hpp"
#include "main/progress.hpp"
#include "main/run_records.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/cv_error.hpp"
#include "opencv_yolov5/helpers.hpp"
#include "opencv_yolov5/model.hpp"
#include "util/allocator.hpp"
#include "util/diagnostics.hpp"
#include "util/file_stamp.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::main {
namespace {

namespace fs = std::filesystem;
using engine::DetectPipeline;
using structures::VeldariImageDetections;

void send_progress(Host& host, const Progress& p) {
  nlohmann::json payload = p;
  host.send_event("progress", payload);
}

// A record ready to be appended, with what its image's diagnostic lines say when it was
// detected in this run. The lines are written when the record is appended, so that they come
// out in listing order whichever worker finished first.
struct Ready {
  VeldariImageDetections record;
  std::optional<cv::Size> decoded;  // set when detected now
};

void write_image_lines(const std::string& path, cv::Size decoded, cv::Size input_size) {
  opencv_yolov5::write_image_path_line(path);
  opencv_yolov5::write_image_size_lines(decoded, input_size);
}

// Said at once on the page and by the tool; the run goes on.
void warn(Host& host, const std::string& text) {
  host.send_event("run-warning", {{"message", util::to_valid_utf8(text)}});
}

util::Result<void> run(const RunRequest& request, Host& host, AppState& state,
                       const run_hooks::RunHooks& hooks, const EtaEstimator::Now& now) {
  const auto started = std::chrono::steady_clock::now();
  util::keep_freed_memory();
  const fs::path folder(request.path);
  // A sub-folder that cannot be read is skipped and named at the end; the top folder must be.
  auto found = opencv_yolov5::discover_images(folder, request.recursive);
  if (!found) return std::unexpected(std::move(found.error()));
  auto* images = &found->images;
  if (!found->skipped.empty() && hooks.on_skipped) hooks.on_skipped(found->skipped);
  if (hooks.include_image) {
    std::erase_if(*images, [&hooks](const fs::path& image) {
      return !hooks.include_image(util::path_text(image));
    });
  }
  const std::uint64_t total = images->size();

  util::diagnostic_line("Running with Confidence Threshold " +
                        exports::format_threshold(request.confidence_threshold));
  send_progress(host, Progress{0, total, 0.0, "", "Loading MegaDetector model...", std::nullopt});

  auto file = resolve_model(request.model_path, host);
  if (!file) return std::unexpected(std::move(file.error()));
  auto model = megadetector::load_network(*file);
  if (!model) return std::unexpected(std::move(model.error()));
  const cv::Size input_size = model->input_size;

  // Records known from an earlier, interrupted run are taken over without detecting again;
  // the estimate then counts only the images that still need the detector.
  std::vector<std::optional<VeldariImageDetections>> known;
  std::uint64_t to_detect = total;
  if (hooks.previous_record) {
    known.resize(images->size());
    for (std::size_t i = 0; i < images->size(); ++i) {
      known[i] = hooks.previous_record(util::path_text((*images)[i]));
      if (known[i]) --to_detect;
    }
  }

  engine::DetectorRequest asked;
  asked.rules = {.minimum_confidence = request.confidence_threshold,
                 .overlap_threshold = NMS_THRESHOLD,
                 .scoring = request.scoring};
  asked.workers = request.workers;
  asked.threads = request.threads;
  asked.kind = request.worker_kind;
  engine::StartedDetectors detectors =
      engine::start_detectors(std::move(*model), *file, to_detect, asked);
  if (detectors.warning) warn(host, *detectors.warning);
  DetectPipeline& pipeline = *detectors.pipeline;

  EtaEstimator eta(EtaEstimator::DEFAULT_WINDOW, to_detect, now);
  std::vector<VeldariImageDetections> results;
  results.reserve(images->size());
  RunFacts facts{.stamps = {},
                 .confidence_threshold = request.confidence_threshold,
                 .scoring = request.scoring};
  facts.stamps.reserve(images->size());
  // Records that are done but wait for an earlier image.
  std::vector<std::optional<Ready>> waiting(images->size());
  bool lost_told = false;

  auto take = [&](DetectPipeline::Finished done) {
    waiting[done.index] =
        Ready{done.result ? from_yolo(std::move(*done.result))
                          : failed_record(done.path, done.result.error(), done.image_size),
              done.image_size};
  };
  // Appends every record whose predecessors are all done.
  auto append_ready = [&] {
    while (results.size() < waiting.size() && waiting[results.size()]) {
      Ready ready = std::move(*waiting[results.size()]);
      waiting[results.size()].reset();
      if (ready.decoded) write_image_lines(ready.record.file, *ready.decoded, input_size);
      results.push_back(std::move(ready.record));
      if (hooks.on_record) hooks.on_record(results);
    }
  };
  auto tell_lost = [&] {
    auto lost = pipeline.lost_workers();
    if (lost.empty() || lost_told) return;
    lost_told = true;
    warn(host, "Running with fewer detectors than the " + std::to_string(detectors.planned) +
                   " planned: " + opencv_yolov5::one_line(lost.front().message));
  };

  bool stopped = false;
  // Images finish out of order. Handing out no further than this beyond the last record keeps
  // the records, and so the checkpoint, close behind the images handed when one worker is slow
  // on an image (a worker process's first pass, a stalled one).
  const std::size_t ahead = 2 * (static_cast<std::size_t>(detectors.planned) + 2);
  for (std::size_t i = 0; i < images->size(); ++i) {
    const bool reuse = !known.empty() && known[i];
    if (!reuse) {
      while (!pipeline.has_room() || i - results.size() >= ahead) {
        auto done = pipeline.next();
        if (!done) break;
        take(std::move(*done));
        append_ready();
      }
    }
    tell_lost();
    if (hooks.should_stop && hooks.should_stop()) {
      stopped = true;
      break;
    }
    const std::string image = util::path_text((*images)[i]);
    // Records taken over get no event each: a continued run's progress starts at its count.
    if (!reuse) {
      Progress p;
      p.current = i;
      p.total = total;
      p.percent = static_cast<double>(i) / static_cast<double>(total) * 100.0;
      p.path = util::event_path(image, request.path);
      p.message = "Processing ";
      if (auto ms = eta.estimate()) p.eta = static_cast<std::uint64_t>(ms->count() / 1000);
      send_progress(host, p);
    }

    // Taken before the detector reads the file, so a change made during detection also counts.
    facts.stamps.push_back(util::file_stamp((*images)[i]));
    if (reuse) {
      waiting[i] = Ready{std::move(*known[i]), std::nullopt};
    } else {
      eta.record_start();
      pipeline.hand(i, image);
    }
    append_ready();
  }
  // Every image handed over is finished, also when stopping: its event has told that it is
  // being detected, and a checkpoint then keeps it.
  while (auto done = pipeline.next()) {
    take(std::move(*done));
    append_ready();
  }
  tell_lost();
  if (stopped) return util::fail("interrupted");

  const auto unread = std::count_if(results.begin(), results.end(),
                                    [](const VeldariImageDetections& r) { return r.error; });
  facts.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.store(request.path, std::move(results), std::move(facts));
  // The final event also names what discovery skipped (only when something was).
  nlohmann::json complete = Progress{total, total, 100.0, "", "Processing Complete", std::nullopt};
  if (!found->skipped.empty()) {
    auto& skipped = complete["skipped"] = nlohmann::json::array();
    for (const auto& text : found->skipped) skipped.push_back(util::to_valid_utf8(text));
  }
  host.send_event("progress", complete);
  host.notify("Processing Complete", processed_text(total, static_cast<std::uint64_t>(unread)));
  return {};
}

}  // namespace

std::string processed_text(std::uint64_t total, std::uint64_t unread) {
  std::string text = "Processed " + std::to_string(total) + " images";
  if (unread > 0) text += "; " + std::to_string(unread) + " could not be read";
  return text + ".";
}

util::Result<void> run_processing(const RunRequest& request, Host& host, AppState& state,
                                  const run_hooks::RunHooks& hooks, const EtaEstimator::Now& now) {
  // No exception may leave a command: anything unexpected becomes the run's error.
  try {
    return run(request, host, state, hooks, now);
  } catch (const std::exception& e) {
    return util::fail(std::string("Processing failed: ") + e.what());
  } catch (...) {
    return util::fail("Processing failed: unexpected error");
  }
}

util::Result<void> run_processing(const RunRequest& request, Host& host, AppState& state,
                                  const run_hooks::RunHooks& hooks) {
  return run_processing(request, host, state, hooks, {});
}

}  // namespace veldari::main
