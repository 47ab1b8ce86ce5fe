/*
 * Turns bytes into two hex digits each, high half first, and back, so byte 0x4A becomes "4a".
 */
#include "util/hex_text.hpp"

#include <charconv>

namespace veldari::util {

std::string hex_bytes(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

std::optional<std::string> bytes_from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    // Both characters must be consumed: for "4g" from_chars succeeds on the 4 but stops one short.
    // Upper-case digits are accepted.
    if (r.ec != std::errc{} || r.ptr != hex.data() + i + 2) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

}  // namespace veldari::util
