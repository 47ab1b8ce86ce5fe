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
#include "main/resources.hpp"

namespace veldari::cli {

enum class ProgressStyle {
  json_lines,  // each event as one JSON line
  bar,         // a redrawn bar with the current file, the count and the time left (terminals)
  lines,       // a line per 10% (logs, pipes)
};

class ConsoleHost : public main::Host {
 public:
  // `resources`: where resources are looked up; none resolves nothing.
  ConsoleHost(std::ostream& err, ProgressStyle style, std::optional<main::Resources> resources,
              bool verbose);

  void send_event(std::string_view name, const nlohmann::json& payload) override;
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
  void draw_bar(std::uint64_t current, std::uint64_t total, double percent, const std::string& path,
                const nlohmann::json& eta);
  void print_decile(std::uint64_t current, std::uint64_t total, double percent,
                    const nlohmann::json& eta);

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
