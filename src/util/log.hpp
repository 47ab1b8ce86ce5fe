#pragma once

#include <functional>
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

}  // namespace veldari::util::log
