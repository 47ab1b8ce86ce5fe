#pragma once
// What identifies one version of a file without reading it: a file replaced, rewritten or
// touched afterwards no longer has the same stamp.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace veldari::util {

struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // a file renamed into the place of another has its own inode
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of the regular file at `path` (links followed); none for anything else or when it
// cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The whole content of a regular file and the stamp of exactly the file that was read (taken
// from the open descriptor, so a replacement in between cannot mix two files). A pipe or
// device in the file's place fails at once instead of blocking.
struct StampedBytes {
  std::vector<std::uint8_t> bytes;
  FileStamp stamp;
};
Result<StampedBytes> read_stamped(const std::filesystem::path& path);

// The same with the reason kept apart: the system could not open or read the file, or the file
// was refused for what it is (not a regular file, or larger than `max_size`, which is refused
// without reading it).
struct ReadFailure {
  bool refused = false;
  std::string message;
};
std::expected<StampedBytes, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t max_size);

}  // namespace veldari::util
