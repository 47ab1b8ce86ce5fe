#pragma once
// The confidence threshold a run accepts, for every caller of the run.

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

namespace veldari::main {

// A finite number from 0 to 1 (a float is checked as the double it converts to exactly).
inline bool valid_threshold(double value) {
  return std::isfinite(value) && value >= 0.0 && value <= 1.0;
}

// The refusal of any other value, given as it was written.
inline std::string threshold_refusal(std::string_view given) {
  return "the threshold must be a number from 0 to 1, not '" + std::string(given) + "'";
}

// The threshold as the page is given it: the shortest decimal that reads back as the float, so
// 0.1f goes out as 0.1, not 0.10000000149011612, and comes back as the same float.
inline double threshold_for_page(float value) {
  char text[32];
  const auto printed = std::to_chars(text, text + sizeof text, value);
  double out = value;
  std::from_chars(text, printed.ptr, out);
  return out;
}

}  // namespace veldari::main
