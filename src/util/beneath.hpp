#pragma once
// Writing files below one folder without ever leaving it: every folder on the way is created
// and opened from the one above it, never through a symbolic link, so a link planted in the
// folder tree (out/sub -> /elsewhere, out/a.jpg -> ../victim) cannot send a write outside.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "util/error.hpp"

namespace veldari::util {

// A file by its device and inode, whatever the path it is reached by.
using FileId = std::pair<dev_t, ino_t>;
std::optional<FileId> file_id(const std::filesystem::path& path);

class FolderBeneath {
 public:
  // Creates `root` (and the folders above it; the chosen folder itself may be reached through
  // a link) and opens it. Fails with `Cannot create the export folder "P": reason`.
  static Result<FolderBeneath> open(const std::filesystem::path& root);

  FolderBeneath(FolderBeneath&& other) noexcept;
  FolderBeneath& operator=(FolderBeneath&&) = delete;
  FolderBeneath(const FolderBeneath&) = delete;
  ~FolderBeneath();

  // The file at `relative` (which must stay below: no "..", not absolute), if it exists, by
  // its identity; links are not followed.
  std::optional<FileId> existing(const std::filesystem::path& relative) const;

  // Writes `bytes` as the file at `relative`, creating the folders on the way. The bytes go to
  // a temporary file in the target's folder, which is renamed into place once complete: a
  // failed write leaves no partial file and an older file of that name as it was. A link on
  // the way or in the file's place is refused. The error is one sentence without the folder.
  Result<void> write(const std::filesystem::path& relative,
                     std::span<const std::uint8_t> bytes) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  FolderBeneath(std::filesystem::path root, int fd) : root_(std::move(root)), fd_(fd) {}

  std::filesystem::path root_;
  int fd_ = -1;
};

}  // namespace veldari::util
