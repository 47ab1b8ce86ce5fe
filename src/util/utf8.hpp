#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace veldari::util {

// Returns `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, so that the result
// can be written into any CSV or JSON text. Valid input is returned unchanged.
std::string to_valid_utf8(std::string_view bytes);

// The same, with each byte of an ill-formed sequence shown as the text \xHH (hex digits in
// upper case) instead: distinct byte strings stay distinct texts.
std::string utf8_showing_bytes(std::string_view bytes);

// The groups of names (by index, each in order, the groups in order of their first) that read
// alike once repaired by to_valid_utf8 although their bytes differ: at least one of each group
// is not UTF-8. Empty when every name is valid UTF-8.
std::vector<std::vector<std::size_t>> repair_collisions(const std::vector<std::string>& names);

// The path's native bytes as text (no conversion): the form used for reading and writing files.
inline std::string path_text(const std::filesystem::path& p) { return p.native(); }

}  // namespace veldari::util
