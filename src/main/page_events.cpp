/*
 * Builds the name and JSON payload of each event for the page and passes them on for delivery. The
 * free functions only build, so they can be used without a host; the PageHost methods hand what
 * they return to `send`, which calls the virtual `send_event`. Model loading, progress and
 * completion share one payload builder, which keeps their common keys alike.
 */
#include "main/page_events.hpp"

#include "util/utf8.hpp"

namespace veldari::main {
namespace {

// File names may hold bytes that are not UTF-8; the page only ever sees valid text.
nlohmann::json progress_payload(std::uint64_t current, std::uint64_t total, double percent,
                                const std::string& path, const std::string& message,
                                std::optional<std::uint64_t> eta) {
  // An absent estimate is written as an explicit null, so the key `eta` is there in every case.
  return nlohmann::json{
      {"current", current},
      {"total", total},
      {"percent", percent},
      {"path", util::to_valid_utf8(path)},
      {"message", util::to_valid_utf8(message)},
      {"eta", eta ? nlohmann::json(*eta) : nlohmann::json(nullptr)},
  };
}

}  // namespace

PageEvent model_loading_event(std::uint64_t images) {
  // Loading counts as progress at 0 of `images`, so the total is known before the first image is
  // reported.
  return {"progress", progress_payload(0, images, 0.0, "", LOADING_TEXT, std::nullopt)};
}

PageEvent progress_event(const Progress& p) {
  return {"progress",
          progress_payload(p.current, p.total, p.percent, p.path, "Processing ", p.eta)};
}

PageEvent run_complete_event(const RunComplete& complete) {
  // The percentage is fixed, not divided out, so a run over 0 images also ends at 100.
  nlohmann::json payload =
      progress_payload(complete.total, complete.total, 100.0, "", COMPLETE_TEXT, std::nullopt);
  // Only when discovery left something out.
  if (!complete.skipped.empty()) {
    // `skipped` refers into `payload`, so the array has to be filled before the payload is moved
    // out.
    auto& skipped = payload["skipped"] = nlohmann::json::array();
    for (const auto& text : complete.skipped) skipped.push_back(util::to_valid_utf8(text));
  }
  return {"progress", std::move(payload)};
}

PageEvent run_warning_event(const std::string& text) {
  return {"run-warning", {{"message", util::to_valid_utf8(text)}}};
}

PageEvent run_stopped_event(std::uint64_t done, std::uint64_t total) {
  return {"run-stopped", {{"done", done}, {"total", total}}};
}

PageEvent export_progress_event(std::uint64_t current, std::uint64_t total) {
  return {"export-progress", {{"current", current}, {"total", total}}};
}

void PageHost::model_loading(std::uint64_t images) { send(model_loading_event(images)); }
void PageHost::progress(const Progress& p) { send(progress_event(p)); }
void PageHost::run_complete(const RunComplete& complete) { send(run_complete_event(complete)); }
void PageHost::run_warning(const std::string& text) { send(run_warning_event(text)); }
void PageHost::run_stopped(std::uint64_t done, std::uint64_t total) {
  send(run_stopped_event(done, total));
}
void PageHost::export_progress(std::uint64_t current, std::uint64_t total) {
  send(export_progress_event(current, total));
}

}  // namespace veldari::main
