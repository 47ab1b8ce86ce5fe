#pragma once

#include <ostream>
#include <string_view>

namespace veldari::util {

// The stream that receives the back end's plain diagnostic lines ("Running with Confidence
// Threshold ...", and the detector's per-image lines). Standard output unless changed;
// nullptr silences them. Writes are line-atomic with respect to other diagnostic writers.
std::ostream* diagnostics();
void set_diagnostics(std::ostream* stream);

// Writes one whole line (a line feed is appended) to the diagnostics stream, if any.
void diagnostic_line(std::string_view text);

}  // namespace veldari::util
