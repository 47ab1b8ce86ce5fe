/*
 * Turns a run's reports into text on one stream, as JSON lines, a redrawn bar or a line per ten
 * percent. Reports, messages and warnings are written under one mutex, with the private drawing
 * helpers relying on the caller to hold it, so output from several threads does not mix within a
 * line. Two values carry over between calls: whether a bar is open, which decides if the next text
 * must first end or erase it, and the last tenth printed.
 */
#include "cli/console_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/terminal_text.hpp"
#include "util/utf8.hpp"

namespace veldari::cli {

ConsoleHost::ConsoleHost(std::ostream& err, ProgressStyle style,
                         std::optional<main::Resources> resources, bool verbose)
    : err_(err), style_(style), resources_(std::move(resources)), verbose_(verbose) {}

namespace {
std::string counts(std::uint64_t current, std::uint64_t total) {
  return std::to_string(current) + "/" + std::to_string(total);
}
}  // namespace

std::string format_duration(std::uint64_t seconds) {
  // Minutes are taken modulo 60 once hours are split off: 3723 s gives h = 1, m = 62 % 60 = 2, s =
  // 3, so "1:02:03".
  const std::uint64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  char buf[64];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(h),
                  static_cast<unsigned long long>(m), static_cast<unsigned long long>(s));
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(m),
                  static_cast<unsigned long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(s));
  }
  return buf;
}

void ConsoleHost::json_line(const main::PageEvent& event) {
  err_ << event.payload.dump() << '\n' << std::flush;
}

void ConsoleHost::model_loading(std::uint64_t images) {
  std::lock_guard lock(mutex_);
  if (style_ == ProgressStyle::json_lines) return json_line(main::model_loading_event(images));
  // Without this a second run on the same host would print nothing until it passed the last tenth
  // of the first.
  last_decile_ = 0;
  err_ << main::LOADING_TEXT << " (" << images << (images == 1 ? " image)" : " images)") << '\n'
       << std::flush;
}

void ConsoleHost::progress(const main::Progress& p) {
  std::lock_guard lock(mutex_);
  if (style_ == ProgressStyle::json_lines) return json_line(main::progress_event(p));
  if (style_ == ProgressStyle::bar) {
    draw_bar(p.current, p.total, p.percent, p.path, p.eta);
  } else {
    print_decile(p.current, p.total, p.percent, p.eta);
  }
}

void ConsoleHost::run_complete(const main::RunComplete& complete) {
  std::lock_guard lock(mutex_);
  if (style_ == ProgressStyle::json_lines) return json_line(main::run_complete_event(complete));
  if (style_ == ProgressStyle::bar) {
    // Drawn full, without a path or time left, whatever the last report showed; the newline then
    // closes the bar, so a later finish_line or clear_line has nothing to do.
    draw_bar(complete.total, complete.total, 100.0, "", std::nullopt);
    err_ << '\n' << main::COMPLETE_TEXT << '\n' << std::flush;
    bar_open_ = false;
  } else {
    // Prints nothing if a progress report has already reached 100%.
    print_decile(complete.total, complete.total, 100.0, std::nullopt);
  }
}

// Takes no lock here: warn locks the mutex itself, and locking it twice on one thread would
// deadlock.
void ConsoleHost::run_warning(const std::string& text) { warn(text); }

void ConsoleHost::run_stopped(std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mutex_);
  if (style_ == ProgressStyle::json_lines) json_line(main::run_stopped_event(done, total));
}

void ConsoleHost::draw_bar(std::uint64_t current, std::uint64_t total, double percent,
                           const std::string& path, std::optional<std::uint64_t> eta) {
  constexpr int width = 30;
  // 50% fills 15 of the 30 places. The clamp keeps both counts below from going negative, which
  // the cast to size_t would turn into a huge length.
  const int filled = std::clamp(static_cast<int>(percent / 100.0 * width), 0, width);
  // Returns to the first column and erases the line first, so that a shorter line leaves no rest
  // of a longer one behind.
  std::string line = "\r\x1b[K[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(width - filled), '.') + "] " +
                     counts(current, total) + " " +
                     std::to_string(static_cast<int>(std::floor(percent))) + "%";
  if (eta) line += " ETA " + format_duration(*eta);
  if (!path.empty()) {
    // Keep the end of long paths: the file name is what tells. Cut at a character's start.
    constexpr std::size_t room = 48;
    const std::string shown = terminal_text(path);
    // A 60-byte path is cut at 60 - 48 + 3 = 15: the 45 bytes kept and the three dots make 48.
    std::size_t from = shown.size() > room ? shown.size() - room + 3 : 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Moving forward past them can only
    // shorten the text, so it stays within the room.
    while (from > 0 && from < shown.size() &&
           (static_cast<unsigned char>(shown[from]) & 0xC0) == 0x80) {
      ++from;
    }
    line += "  " + (from > 0 ? "..." + shown.substr(from) : shown);
  }
  err_ << line << std::flush;
  bar_open_ = true;
}

void ConsoleHost::print_decile(std::uint64_t current, std::uint64_t total, double percent,
                               std::optional<std::uint64_t> eta) {
  const int decile = static_cast<int>(std::floor(percent / 10.0));
  // Going from 19% to 47% prints one line, "47%", and the next is due at 50%. Below 10% nothing is
  // printed, as the count starts at 0.
  if (decile <= last_decile_) return;
  last_decile_ = decile;
  // The milestone decides when a line is due; the line shows the share actually reached.
  const int whole_percent = static_cast<int>(std::floor(percent));
  std::string line = std::to_string(whole_percent) + "% (" + counts(current, total) + ")";
  if (eta) line += ", about " + format_duration(*eta) + " left";
  err_ << line << '\n' << std::flush;
}

void ConsoleHost::finish_line() {
  std::lock_guard lock(mutex_);
  if (bar_open_) err_ << '\n' << std::flush;
  bar_open_ = false;
}

void ConsoleHost::clear_line() {
  std::lock_guard lock(mutex_);
  if (bar_open_) err_ << "\r\x1b[K" << std::flush;
  bar_open_ = false;
}

void ConsoleHost::show_message(std::string title, std::string text) {
  if (!verbose_) return;
  std::lock_guard lock(mutex_);
  err_ << terminal_text(title) << ": " << terminal_text(text) << '\n' << std::flush;
}

void ConsoleHost::notify(std::string title, std::string body) {
  if (!verbose_) return;
  std::lock_guard lock(mutex_);
  err_ << terminal_text(title) << ": " << terminal_text(body) << '\n' << std::flush;
}

void ConsoleHost::warn(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (style_ == ProgressStyle::json_lines) {
    // dump() throws on a string that is not valid UTF-8, and a warning may quote a file name with
    // arbitrary bytes.
    err_ << nlohmann::json{{"warning", util::to_valid_utf8(text)}}.dump() << '\n' << std::flush;
    return;
  }
  // On a line of its own, the bar (if any) drawn again by the next event.
  if (bar_open_) err_ << '\n';
  bar_open_ = false;
  err_ << "veldari-detect: " << terminal_text(text) << '\n' << std::flush;
}

std::optional<std::filesystem::path> ConsoleHost::resolve_resource(std::string_view name) {
  if (!resources_) return std::nullopt;
  return resources_->resolve(name);
}

}  // namespace veldari::cli
