#pragma once
// Reading a checkpoint's journal back: the header, then every batch in order, a later record of
// an image replacing the earlier one, and the end line.

#include <filesystem>
#include <optional>
#include <string>

#include "longrun/checkpoint.hpp"
#include "longrun/journal_compaction.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

// What loading found beyond the checkpoint itself: the journal's size and dead weight, and
// whether its last batch was only partly written (a crash during an append): that batch is left
// out, and `torn_tail` says so.
struct JournalInfo : JournalSize {
  std::optional<std::string> torn_tail;
};

// Null when there is no file at `file`. A file that cannot be read, is damaged anywhere but
// in a partly written last line, or is not a checkpoint fails with a message that says which.
util::Result<std::optional<Checkpoint>> load_checkpoint(const std::filesystem::path& file,
                                                        JournalInfo* info = nullptr);

}  // namespace veldari::longrun
