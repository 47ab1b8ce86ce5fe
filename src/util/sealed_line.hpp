#pragma once
// The lines of the project's journals (checkpoints, checks): JSON objects, each ending in a
// checksum of its own bytes, ",\"checksum\":\"<sixteen hex digits of FNV-1a 64>\"}", so that
// a line cut short or damaged is known as such. And the append that makes a journal a journal:
// lines added at the end and synced to disk before the call returns.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace veldari::util {

inline constexpr std::string_view CHECKSUM_KEY = ",\"checksum\":\"";
// The checksum's part of a line: the key, sixteen digits, the closing quote and brace.
inline constexpr std::size_t CHECKSUM_TAIL = CHECKSUM_KEY.size() + 16 + 2;

// Closes `body` (a JSON object's text without its closing brace) with its checksum and a line
// feed.
std::string sealed_line(std::string body);

// Whether `line` (without its line feed) ends in the checksum of the bytes before it.
bool checksum_matches(std::string_view line);

// Appends `bytes` to the existing file `file` and syncs it; the error names the operating
// system's reason only (callers say which file it was). A crash during the append leaves a
// last line without its line feed, which readers drop.
Result<void> append_synced(const std::filesystem::path& file, std::string_view bytes);

}  // namespace veldari::util
