#pragma once
// Helpers shared by the results-file writers.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace veldari::exports::detail {

// True when every byte is below 0x80; eight bytes at a time, as file names are checked once per
// image.
inline bool is_ascii(std::string_view text) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080u) == 0;
}

// `text` as valid UTF-8: the text itself when it already is (the common case, checked without
// copying), otherwise a copy in `scratch` with each ill-formed sequence replaced by U+FFFD.
inline std::string_view valid_utf8(std::string_view text, std::string& scratch) {
  if (is_ascii(text)) return text;
  scratch = util::to_valid_utf8(text);
  return scratch;
}

}  // namespace veldari::exports::detail
