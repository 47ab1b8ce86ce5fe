#pragma once
// When a checkpoint's journal is written anew, and what it holds then: the header, the records
// in few batches and, for a finished run, the end line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "longrun/checkpoint.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

// Records per batch line of a file written whole: loading parses one line at a time, so this
// bounds what it holds besides the records.
inline constexpr std::size_t COMPACT_BATCH = 4096;

// The whole file of `checkpoint`, compacted: header, the records in batches of COMPACT_BATCH,
// end line (when complete).
std::string checkpoint_text(const Checkpoint& checkpoint);

// Writes the journal at `file` anew from what it holds, read back from disk so that a run need
// not keep a copy of every record (a missing file holds none), under `identity` and `shard`,
// with the end line when `complete`. Atomic, like every whole save. Gives the bytes written.
util::Result<std::uint64_t> compact_journal(const std::filesystem::path& file,
                                            const RunIdentity& identity,
                                            const std::optional<Shard>& shard, bool complete);

// A journal's size on disk and how much of it a rewrite would leave out: the framing of every
// appended batch and each record a later one replaced.
struct JournalSize {
  std::uint64_t bytes = 0;       // the file's size up to its last whole line
  std::uint64_t dead_bytes = 0;  // records replaced by later ones, and the header of each batch

  // A line of `line_bytes` (its line feed included) that stays needed: the header, the end.
  void add_line(std::uint64_t line_bytes) { bytes += line_bytes; }
  // A batch line of `line_bytes`, its line feed included.
  void add_batch(std::uint64_t line_bytes);
  // A record the journal holds that a later one replaces.
  void replaced(const structures::VeldariImageDetections& earlier);
  // More than half of the journal is dead: rewriting it costs less than it saves.
  bool wants_compaction() const { return bytes > 2 * (bytes - dead_bytes); }
};

}  // namespace veldari::longrun
