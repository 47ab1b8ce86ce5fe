#pragma once
// The Host of the command-line tool: progress on standard error, message boxes and
// notifications as lines (with --verbose), resources through the tool's resource lookup.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "main/host.hpp"
#include "main/page_events.hpp"
#include "main/resources.hpp"

namespace veldari::cli {

enum class ProgressStyle {
  json_lines,  // each of the run's reports as one JSON line, in the page's form of it
  bar,         // a redrawn bar with the current file, the count and the time left (terminals)
  lines,       // a line per 10% (logs, pipes)
};

class ConsoleHost : public main::Host {
 public:
  // `resources`: where resources are looked up; none resolves nothing.
  ConsoleHost(std::ostream& err, ProgressStyle style, std::optional<main::Resources> resources,
              bool verbose);

  // The run's reports drawn as the style says; an image-set export's count is for the page's
  // bar and not shown.
  void model_loading(std::uint64_t images) override;
  void progress(const main::Progress& progress) override;
  void run_complete(const main::RunComplete& complete) override;
  // As warn() does.
  void run_warning(const std::string& text) override;
  void run_stopped(std::uint64_t done, std::uint64_t total) override;
  void export_progress(std::uint64_t, std::uint64_t) override {}
  void show_message(std::string title, std::string text) override;
  void notify(std::string title, std::string body) override;
  std::optional<std::filesystem::path> resolve_resource(std::string_view name) override;
  void show_window() override {}

  // A line that cannot wait for the end of the run (a checkpoint that could not be saved), as
  // "veldari-detect: {text}" or {"warning": text}.
  void warn(const std::string& text);

  // Ends a bar left open by a run that stopped early.
  void finish_line();
  // Erases a bar left open, with whatever the terminal echoed into it (the ^C of an
  // interruption), so that the next line starts clean.
  void clear_line();

 private:
  // mutex_ held by the callers of these.
  void json_line(const main::PageEvent& event);
  void draw_bar(std::uint64_t current, std::uint64_t total, double percent, const std::string& path,
                std::optional<std::uint64_t> eta);
  void print_decile(std::uint64_t current, std::uint64_t total, double percent,
                    std::optional<std::uint64_t> eta);

  std::mutex mutex_;
  std::ostream& err_;
  ProgressStyle style_;
  std::optional<main::Resources> resources_;
  bool verbose_;
  bool bar_open_ = false;
  int last_decile_ = 0;
};

// "1:02:03", "4:05" or "7s" for a count of seconds.
std::string format_duration(std::uint64_t seconds);

}  // namespace veldari::cli
