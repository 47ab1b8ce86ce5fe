#include "main/process_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The start of the sentence of a run that ended for want of memory or threads.
constexpr std::string_view CANNOT_GO_ON = "The run cannot go on: ";

// The images of a run, in listing order, and what discovery could not read.
struct RunImages {
  std::vector<fs::path> images;
  std::vector<std::string> skipped;
};

// Discovery, and the images the hooks keep (one shard's). A sub-folder that cannot be read is
// skipped and named at the end; the top folder must be readable.
util::Result<RunImages> find_images(const RunRequest& request, const run_hooks::RunHooks& hooks) {
  auto found = opencv_yolov5::discover_images(fs::path(request.path), request.recursive);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->skipped.empty() && hooks.on_skipped) hooks.on_skipped(found->skipped);
  if (hooks.include_image) {
    std::erase_if(found->images, [&hooks](const fs::path& image) {
      return !hooks.include_image(util::path_text(image));
    });
  }
  return RunImages{std::move(found->images), std::move(found->skipped)};
}

// Names that are not UTF-8 are shown repaired; those that then read like another are said
// once, since the CSV and JSON files cannot tell them apart (the batch file shows their bytes).
std::optional<std::string> alike_names_warning(const std::vector<fs::path>& images,
                                               const std::string& folder) {
  const bool any_repaired = std::any_of(images.begin(), images.end(), [](const fs::path& image) {
    return util::to_valid_utf8(image.native()) != image.native();
  });
  if (!any_repaired) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(images.size());
  for (const auto& image : images) names.push_back(util::event_path(image.native(), folder));
  const auto groups = util::repair_collisions(names);
  if (groups.empty()) return std::nullopt;
  constexpr std::size_t NAMED = 5;
  std::string text =
      "Some file names read alike once the bytes in them that are not UTF-8 are replaced, and "
      "the CSV and JSON files cannot tell them apart: ";
  for (std::size_t g = 0; g < groups.size() && g < NAMED; ++g) {
    if (g > 0) text += "; ";
    for (std::size_t k = 0; k < groups[g].size(); ++k) {
      if (k > 0) text += k + 1 == groups[g].size() ? " and " : ", ";
      text += "\"" + util::utf8_showing_bytes(names[groups[g][k]]) + "\"";
    }
  }
  if (groups.size() > NAMED) text += "; and " + std::to_string(groups.size() - NAMED) + " more";
  return text + " (the batch file names them with their bytes shown)";
}

struct LoadedModel {
  fs::path file;
  opencv_yolov5::YoloModel network;
};

// Tells that the model loads, then finds and loads it.
util::Result<LoadedModel> load_run_model(const RunRequest& request, Host& host,
                                         std::uint64_t total) {
  util::diagnostic_line("Running with Confidence Threshold " +
                        exports::format_threshold(request.confidence_threshold));
  host.model_loading(total);
  auto file = resolve_model(request.model_path, host);
  if (!file) return std::unexpected(std::move(file.error()));
  auto network = megadetector::load_network(*file);
  if (!network) return std::unexpected(std::move(network.error()));
  return LoadedModel{std::move(*file), std::move(*network)};
}

// Records known from an earlier, interrupted run, by listing position: they are taken over
// without detecting again, and the estimate counts only the images that still need the
// detector.
struct KnownRecords {
  std::vector<std::optional<VeldariImageDetections>> at;  // empty: none known
  std::uint64_t to_detect = 0;

  bool has(std::size_t i) const { return !at.empty() && at[i]; }
};

KnownRecords known_records(const std::vector<fs::path>& images, const run_hooks::RunHooks& hooks) {
  KnownRecords known;
  known.to_detect = images.size();
  if (!hooks.previous_record) return known;
  known.at.resize(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    known.at[i] = hooks.previous_record(util::path_text(images[i]));
    if (known.at[i]) --known.to_detect;
  }
  return known;
}

engine::StartedDetectors start_run_detectors(const RunRequest& request, LoadedModel model,
                                             std::uint64_t to_detect, Host& host) {
  engine::DetectorRequest asked;
  asked.rules = {.minimum_confidence = request.confidence_threshold,
                 .overlap_threshold = NMS_THRESHOLD,
                 .scoring = request.scoring,
                 .engine = request.engine};
  asked.workers = request.workers;
  asked.threads = request.threads;
  asked.kind = request.worker_kind;
  asked.deadlines = request.deadlines;
  engine::StartedDetectors detectors =
      engine::start_detectors(std::move(model.network), model.file, to_detect, asked);
  if (detectors.engine_warning) host.run_warning(*detectors.engine_warning);
  if (detectors.warning) host.run_warning(*detectors.warning);
  return detectors;
}

// The run's records, which finish in any order, appended in listing order: each once every
// image before it is done, with its image's diagnostic lines (so that they come out in listing
// order whichever worker finished first), and then handed to the on_record hook.
class RecordsInOrder {
 public:
  // `stamps`: the files' stamps by listing position, each taken when its image was handed out
  // (before its record can be appended); a record made in this run keeps its file's stamp.
  RecordsInOrder(std::size_t images, cv::Size input_size, const run_hooks::RunHooks& hooks,
                 std::string path, const std::vector<std::optional<util::FileStamp>>& stamps)
      : waiting_(images),
        input_size_(input_size),
        hooks_(hooks),
        path_(std::move(path)),
        stamps_(stamps) {
    results_.reserve(images);
  }

  void detected(DetectPipeline::Finished done) {
    if (!done.result) {
      if (auto cause = opencv_yolov5::exhaustion_cause(done.result.error())) {
        // The machine's failure, not the image's: it gets no record (so neither does any image
        // after it, and the checkpoint keeps none of them) and the run ends with the cause.
        if (!failure_) {
          failure_ = std::string(CANNOT_GO_ON) + *cause + " while it detected " +
                     util::event_path(done.path, path_) + " (" +
                     opencv_yolov5::joined_lines(done.result.error().message) + ")";
        }
        return;
      }
    }
    auto record = done.result ? from_yolo(std::move(*done.result))
                              : failed_record(done.path, done.result.error(), done.image_size);
    if (done.result) record.detail = std::move(done.note);
    waiting_[done.index] = Ready{std::move(record), done.image_size, false};
    append_ready();
  }
  void taken_over(std::size_t index, VeldariImageDetections record) {
    waiting_[index] = Ready{std::move(record), std::nullopt, true};
    append_ready();
  }

  std::size_t appended() const { return results_.size(); }
  std::vector<VeldariImageDetections> take() { return std::move(results_); }
  // Why the run cannot go on, once an image failed for want of memory or threads.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct Ready {
    VeldariImageDetections record;
    std::optional<cv::Size> decoded;  // set when detected in this run
    bool taken_over = false;
  };

  void append_ready() {
    while (results_.size() < waiting_.size() && waiting_[results_.size()]) {
      Ready ready = std::move(*waiting_[results_.size()]);
      waiting_[results_.size()].reset();
      if (ready.decoded) {
        opencv_yolov5::write_image_path_line(ready.record.file);
        opencv_yolov5::write_image_size_lines(*ready.decoded, input_size_);
      }
      // A record taken over keeps the stamp it was saved with (or none, from before stamps).
      const auto& stamp = stamps_[results_.size()];
      if (!ready.taken_over && stamp) {
        ready.record.stamp = structures::ImageStamp{stamp->size, stamp->mtime_ns};
      }
      results_.push_back(std::move(ready.record));
      if (hooks_.on_record) hooks_.on_record(results_);
    }
  }

  std::vector<VeldariImageDetections> results_;
  std::vector<std::optional<Ready>> waiting_;  // done, waiting for an earlier image
  cv::Size input_size_;
  const run_hooks::RunHooks& hooks_;
  std::string path_;  // the run's folder, for the images' names in a message
  std::optional<std::string> failure_;
  const std::vector<std::optional<util::FileStamp>>& stamps_;
};

// Hands the images to the detectors in listing order and takes every one back.
class HandOut {
 public:
  HandOut(const RunRequest& request, const std::vector<fs::path>& images, KnownRecords& known,
          engine::StartedDetectors& detectors, RecordsInOrder& records, Host& host,
          const run_hooks::RunHooks& hooks, const EtaEstimator::Now& now)
      : request_(request),
        images_(images),
        known_(known),
        pipeline_(*detectors.pipeline),
        planned_(detectors.planned),
        records_(records),
        host_(host),
        hooks_(hooks),
        eta_(EtaEstimator::DEFAULT_WINDOW, known.to_detect, now),
        // Images finish out of order. Handing out no further than this beyond the last record
        // keeps the records, and so the checkpoint, close behind the images handed when one
        // worker is slow on an image (a worker process's first pass, a stalled one).
        ahead_(2 * (static_cast<std::size_t>(detectors.planned) + 2)) {}

  // Every image, each told to the host as it is handed over, with its file's stamp added to
  // `stamps`. Returns false when the stop poll ended the run early; the images already handed
  // are finished either way (their report has told that they are being detected, and a
  // checkpoint then keeps them).
  bool all(std::vector<std::optional<util::FileStamp>>& stamps) {
    bool stopped = false;
    for (std::size_t i = 0; i < images_.size(); ++i) {
      const bool reuse = known_.has(i);
      if (!reuse) wait_for_room(i);
      tell_lost();
      if (records_.failure()) break;  // nothing more is handed out; those in hand are finished
      if (hooks_.should_stop && hooks_.should_stop()) {
        stopped = true;
        break;
      }
      const std::string image = util::path_text(images_[i]);
      // Records taken over get no report each: a continued run's progress starts at its count.
      if (!reuse) report(i, image);
      // Taken before the detector reads the file, so a change made during detection also counts.
      stamps.push_back(util::file_stamp(images_[i]));
      if (reuse) {
        records_.taken_over(i, std::move(*known_.at[i]));
      } else {
        eta_.record_start();
        pipeline_.hand(i, image);
      }
    }
    while (auto done = pipeline_.next()) records_.detected(std::move(*done));
    tell_lost();
    return !stopped;
  }

 private:
  void wait_for_room(std::size_t i) {
    while (!pipeline_.has_room() || i - records_.appended() >= ahead_) {
      auto done = pipeline_.next();
      if (!done) break;
      records_.detected(std::move(*done));
    }
  }

  void report(std::size_t i, const std::string& image) {
    Progress p;
    p.current = i;
    p.total = images_.size();
    p.percent = static_cast<double>(i) / static_cast<double>(images_.size()) * 100.0;
    p.path = util::event_path(image, request_.path);
    if (auto ms = eta_.estimate()) p.eta = static_cast<std::uint64_t>(ms->count() / 1000);
    host_.progress(p);
  }

  // Once, when the first detector was lost or could not start.
  void tell_lost() {
    auto lost = pipeline_.lost_workers();
    if (lost.empty() || lost_told_) return;
    lost_told_ = true;
    host_.run_warning("Running with fewer detectors than the " + std::to_string(planned_) +
                      " planned: " + opencv_yolov5::one_line(lost.front().message));
  }

  const RunRequest& request_;
  const std::vector<fs::path>& images_;
  KnownRecords& known_;
  DetectPipeline& pipeline_;
  int planned_;
  RecordsInOrder& records_;
  Host& host_;
  const run_hooks::RunHooks& hooks_;
  EtaEstimator eta_;
  std::size_t ahead_;
  bool lost_told_ = false;
};

// Stores the run's records and tells the host and the user that the run is complete.
void complete(const RunRequest& request, Host& host, AppState& state, std::uint64_t total,
              std::vector<VeldariImageDetections> results, RunFacts facts,
              std::vector<std::string> skipped) {
  const auto unread = static_cast<std::uint64_t>(std::count_if(
      results.begin(), results.end(), [](const VeldariImageDetections& r) { return r.error; }));
  state.store(request.path, std::move(results), std::move(facts));
  host.run_complete(RunComplete{total, std::move(skipped)});
  host.notify(COMPLETE_TEXT, processed_text(total, unread));
}

util::Result<void> run(const RunRequest& request, Host& host, AppState& state,
                       const run_hooks::RunHooks& hooks, const EtaEstimator::Now& now) {
  const auto started = std::chrono::steady_clock::now();
  util::keep_freed_memory();
  auto found = find_images(request, hooks);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::vector<fs::path>& images = found->images;
  if (auto alike = alike_names_warning(images, request.path)) host.run_warning(*alike);
  auto model = load_run_model(request, host, images.size());
  if (!model) return std::unexpected(std::move(model.error()));
  const cv::Size input_size = model->network.input_size;
  KnownRecords known = known_records(images, hooks);
  engine::StartedDetectors detectors =
      start_run_detectors(request, std::move(*model), known.to_detect, host);

  RunFacts facts;
  facts.confidence_threshold = request.confidence_threshold;
  facts.scoring = request.scoring;
  facts.engine = request.engine;
  facts.identity = request.results_identity;
  facts.stamps.reserve(images.size());
  RecordsInOrder records(images.size(), input_size, hooks, request.path, facts.stamps);
  HandOut hand_out(request, images, known, detectors, records, host, hooks, now);
  const bool went_through = hand_out.all(facts.stamps);
  if (records.failure()) return util::fail(*records.failure());
  if (!went_through) return util::fail("interrupted");

  facts.seconds = hooks.earlier_seconds +
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  complete(request, host, state, images.size(), records.take(), std::move(facts),
           std::move(found->skipped));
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
    // A thread the run could not start (std::thread's system_error) is named as such.
    if (const auto cause = opencv_yolov5::exhaustion_cause(opencv_yolov5::other_error(e))) {
      return util::fail(std::string(CANNOT_GO_ON) + *cause + " (" + e.what() + ")");
    }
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
