#pragma once
// The page's events made from the core's typed reports: the one place where their names and
// payloads are written (docs/bridge.md, ui/src/bridge.ts).

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/host.hpp"
#include "main/progress.hpp"

namespace veldari::main {

struct PageEvent {
  std::string_view name;
  nlohmann::json payload;
};

// "progress" {current, total, percent, path, message, eta}: exactly six keys, eta null when
// there is none, texts made valid UTF-8. The run's last one ("Processing Complete") also has
// `skipped` when discovery left something out.
PageEvent model_loading_event(std::uint64_t images);
PageEvent progress_event(const Progress& progress);
PageEvent run_complete_event(const RunComplete& complete);
// "run-warning" {message}
PageEvent run_warning_event(const std::string& text);
// "run-stopped" {done, total}
PageEvent run_stopped_event(std::uint64_t done, std::uint64_t total);
// "export-progress" {current, total}
PageEvent export_progress_event(std::uint64_t current, std::uint64_t total);

// A host with a page: the core's reports go to it as the events above (the desktop shell; the
// tests' host, which records them).
class PageHost : public Host {
 public:
  // Delivers one event to the page.
  virtual void send_event(std::string_view name, const nlohmann::json& payload) = 0;

  void model_loading(std::uint64_t images) final;
  void progress(const Progress& progress) final;
  void run_complete(const RunComplete& complete) final;
  void run_warning(const std::string& text) final;
  void run_stopped(std::uint64_t done, std::uint64_t total) final;
  void export_progress(std::uint64_t current, std::uint64_t total) final;

 private:
  void send(const PageEvent& event) { send_event(event.name, event.payload); }
};

}  // namespace veldari::main
