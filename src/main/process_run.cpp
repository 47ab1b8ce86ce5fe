#include "main/process_run.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "exports/number_format.hpp"
#include "main/progress.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/helpers.hpp"
#include "opencv_yolov5/model.hpp"
#include "util/diagnostics.hpp"
#include "util/file_stamp.hpp"
#include "util/utf8.hpp"

namespace veldari::app {
namespace {

namespace fs = std::filesystem;
using structures::VeldariImageDetections;

void send_progress(Host& host, const Progress& p) {
  nlohmann::json payload = p;
  host.send_event("progress", payload);
}

// OpenCV's texts end in a line feed; a one-line reason reads better in a message.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

util::Result<opencv_yolov5::YoloModel> load(const fs::path& file) {
  auto model = megadetector::load_model(util::path_text(file));
  if (!model) {
    return util::fail("Cannot load the model " + util::path_text(file) + ": " +
                      trimmed(model.error().message));
  }
  return model;
}

VeldariImageDetections failed_record(const std::string& image, const util::Error& error) {
  std::string text = error.message;
  if (error.code) text += " (code: " + std::to_string(*error.code) + ")";
  return VeldariImageDetections::new_failed(image, std::move(text));
}

util::Result<void> run(const RunRequest& request, Host& host, AppState& state,
                       const RunHooks& hooks, const EtaEstimator::Now& now) {
  const fs::path folder(request.path);
  auto images = opencv_yolov5::enumerate_images(folder, request.recursive);
  if (!images) return std::unexpected(std::move(images.error()));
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
  auto model = load(*file);
  if (!model) return std::unexpected(std::move(model.error()));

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

  EtaEstimator eta(EtaEstimator::DEFAULT_WINDOW, to_detect, now);
  std::vector<VeldariImageDetections> results;
  results.reserve(images->size());
  RunFacts facts{.stamps = {}, .confidence_threshold = request.confidence_threshold};
  facts.stamps.reserve(images->size());
  for (std::size_t i = 0; i < images->size(); ++i) {
    if (hooks.should_stop && hooks.should_stop()) return util::fail("interrupted");
    const std::string image = util::path_text((*images)[i]);
    Progress p;
    p.current = i;
    p.total = total;
    p.percent = static_cast<double>(i) / static_cast<double>(total) * 100.0;
    p.path = event_path(image, request.path);
    p.message = "Processing ";
    if (auto ms = eta.estimate()) p.eta = static_cast<std::uint64_t>(ms->count() / 1000);
    send_progress(host, p);

    // Taken before the detector reads the file, so a change made during detection also counts.
    facts.stamps.push_back(util::file_stamp((*images)[i]));
    if (!known.empty() && known[i]) {
      results.push_back(std::move(*known[i]));
    } else {
      eta.record_start();
      auto found = model->detect(image, request.confidence_threshold, NMS_THRESHOLD);
      results.push_back(found ? structures::from_yolo(std::move(*found))
                              : failed_record(image, found.error()));
    }
    if (hooks.on_record) hooks.on_record(results);
  }

  state.store(request.path, std::move(results), std::move(facts));
  send_progress(host, Progress{total, total, 100.0, "", "Processing Complete", std::nullopt});
  host.notify("Processing Complete", "Processed " + std::to_string(total) + " images.");
  return {};
}

}  // namespace

std::string event_path(const std::string& image, const std::string& folder) {
  if (image == folder) return fs::path(image).filename().native();
  if (!folder.empty() && image.starts_with(folder)) {
    std::string rest = image.substr(folder.size());
    std::size_t skip = 0;
    while (skip < rest.size() && rest[skip] == '/') ++skip;
    // Only a cut at a component boundary is a relative path ("/a/bc" is not below "/a/b").
    if (skip > 0 || folder.back() == '/') return rest.substr(skip);
  }
  return image;
}

util::Result<void> run_processing(const RunRequest& request, Host& host, AppState& state,
                                  const RunHooks& hooks, const EtaEstimator::Now& now) {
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
                                  const RunHooks& hooks) {
  return run_processing(request, host, state, hooks, {});
}

}  // namespace veldari::app
