#pragma once
// Records of what the libraries did that a user may want to see (the compute device found),
// passed to the one sink the program installs: the command-line tool's --verbose output, the
// desktop's standard error.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace veldari::util::log {

enum class Level { debug, info, warn, error };

// A sink receives every record: its level, the module that emitted it and the text.
using Sink = std::function<void(Level, std::string_view module, std::string_view text)>;

// Installs the process-wide sink (an empty function removes it). With no sink installed,
// records are dropped.
void set_sink(Sink sink);

void write(Level level, std::string_view module, std::string_view text);
inline void info(std::string_view module, std::string_view text) {
  write(Level::info, module, text);
}

// The line a record is shown as: "info opencv_yolov5::model: CUDA enabled device count: 0".
std::string record_line(Level level, std::string_view module, std::string_view text);

// A sink that writes each record's line, whole, to `out` (which must outlive it).
Sink stream_sink(std::ostream& out);

// Installs `sink` for the object's life, then removes it.
class ScopedSink {
 public:
  explicit ScopedSink(Sink sink) { set_sink(std::move(sink)); }
  ~ScopedSink() { set_sink({}); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;
};

}  // namespace veldari::util::log
