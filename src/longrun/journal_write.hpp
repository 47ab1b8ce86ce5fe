#pragma once
// Writing a checkpoint's journal: the whole file at once, or lines appended to it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "longrun/checkpoint.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

// "Cannot write checkpoint {file}: {reason}", the failure of every write to a checkpoint.
util::Error cannot_write_checkpoint(const std::filesystem::path& file, std::string_view reason);

// Saves the whole checkpoint, compacted, atomically: a crash during the save leaves the
// previous file in place. Gives the bytes written.
util::Result<std::uint64_t> save_checkpoint(const Checkpoint& checkpoint,
                                            const std::filesystem::path& file);

// Appends lines to an existing checkpoint and syncs them to disk. A crash during the append
// leaves a torn last line, which loading drops.
util::Result<void> append_to_checkpoint(const std::filesystem::path& file, std::string_view lines);

// Cuts the journal back to its first `bytes` bytes (a torn or failed append's remains).
util::Result<void> cut_checkpoint(const std::filesystem::path& file, std::uint64_t bytes);

}  // namespace veldari::longrun
