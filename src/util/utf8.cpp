#include "util/utf8.hpp"

#include <cstdint>

namespace veldari::util {

// Decoding follows the "maximal subpart" practice of the Unicode standard: each maximal
// prefix of a valid sequence that cannot be completed becomes one U+FFFD.
std::string to_valid_utf8(std::string_view s) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(replacement);
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const std::uint8_t c = p[i + j];
      const std::uint8_t l = (j == 1) ? lo : 0x80;
      const std::uint8_t h = (j == 1) ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (j == len) {
      out.append(s.substr(i, len));
    } else {
      out.append(replacement);
    }
    i += j;
  }
  return out;
}

}  // namespace veldari::util
