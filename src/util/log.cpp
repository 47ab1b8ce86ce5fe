/*
 * Hands log records to one process-wide sink, kept in a shared pointer behind a mutex. set_sink
 * swaps the pointer, and write takes its own copy for each record before calling the sink.
 */
#include "util/log.hpp"

#include <memory>
#include <mutex>

namespace veldari::util::log {
namespace {
std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warning";
    case Level::error:
      return "error";
  }
  return "info";
}

}  // namespace

void set_sink(Sink sink) {
  std::shared_ptr<const Sink> next;
  // An empty function leaves the pointer null, which write takes as no sink.
  if (sink) next = std::make_shared<const Sink>(std::move(sink));
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(next);
}

void write(Level level, std::string_view module, std::string_view text) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    // The copy keeps the sink alive if set_sink replaces it during the call, and calling it
    // unlocked lets a sink log without deadlock.
    sink = current_sink;
  }
  if (sink) (*sink)(level, module, text);
}

std::string record_line(Level level, std::string_view module, std::string_view text) {
  std::string line(level_name(level));
  line += ' ';
  line += module;
  line += ": ";
  line += text;
  return line;
}

Sink stream_sink(std::ostream& out) {
  // One lock for every stream sink: records from several threads never share a line.
  static std::mutex write_mutex;
  return [&out](Level level, std::string_view module, std::string_view text) {
    // Built before locking, so threads wait only for the output itself.
    const std::string line = record_line(level, module, text) + '\n';
    std::lock_guard lock(write_mutex);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  };
}

}  // namespace veldari::util::log
