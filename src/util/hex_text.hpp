#pragma once
// Bytes as hex digits and back: how the journals keep texts that are not UTF-8 (a file name of
// any bytes) exactly, inside JSON that takes only UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace veldari::util {

// Two lower-case hex digits per byte.
std::string hex_bytes(std::string_view bytes);

// The bytes of `hex`; none when it is not pairs of hex digits.
std::optional<std::string> bytes_from_hex(std::string_view hex);

}  // namespace veldari::util
