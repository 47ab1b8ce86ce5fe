#pragma once
// The one JSON string escaper of the writers that do not build a JSON tree (the JSON results
// file, the checkpoint): \" \\ \b \t \n \f \r, other control characters as lower-case \u00xx,
// everything else, "/" and non-ASCII included, as it is. This is also nlohmann::json's dump()
// for valid UTF-8, so files written either way read the same.

#include <cstddef>
#include <string>
#include <string_view>

namespace veldari::util {

// The most bytes json_escape writes for one byte of text.
inline constexpr std::size_t JSON_ESCAPE_MAX_GROWTH = 6;

// Writes the escaped `text` (without quotes) at `p`, which has room for
// JSON_ESCAPE_MAX_GROWTH bytes per byte of `text`; returns the end.
char* json_escape(char* p, std::string_view text);

// Appends `text` as a quoted JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace veldari::util
