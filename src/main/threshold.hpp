#pragma once
// The confidence threshold a run accepts, for every caller of the run.

#include <cmath>
#include <string>
#include <string_view>

namespace veldari::app {

// A finite number from 0 to 1.
inline bool valid_threshold(float value) {
  return std::isfinite(value) && value >= 0.0f && value <= 1.0f;
}

// The refusal of any other value, given as it was written.
inline std::string threshold_refusal(std::string_view given) {
  return "the threshold must be a number from 0 to 1, not '" + std::string(given) + "'";
}

}  // namespace veldari::app
