#pragma once
// Helpers shared by the results-file writers.

#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace veldari::exports::detail {

// `text` as valid UTF-8: the text itself when it already is (the common case, checked without
// copying), otherwise a copy in `scratch` with each ill-formed sequence replaced by U+FFFD.
inline std::string_view valid_utf8(std::string_view text, std::string& scratch) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      scratch = util::to_valid_utf8(text);
      return scratch;
    }
  }
  return text;
}

}  // namespace veldari::exports::detail
