#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace veldari::util {

// Returns `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, so that the result
// can be written into any CSV or JSON text. Valid input is returned unchanged.
std::string to_valid_utf8(std::string_view bytes);

// The path's native bytes as text (no conversion): the form used for reading and writing files.
inline std::string path_text(const std::filesystem::path& p) { return p.native(); }

}  // namespace veldari::util
