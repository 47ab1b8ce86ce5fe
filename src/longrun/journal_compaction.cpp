/*
 * Writes a checkpoint as a fresh journal text and tallies how much of a journal a rewrite would
 * drop. compact_journal replays the file through load_checkpoint, which keeps one record per file,
 * then hands the result to save_checkpoint.
 */
#include "longrun/journal_compaction.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "longrun/journal_format.hpp"
#include "longrun/journal_read.hpp"
#include "longrun/journal_write.hpp"

namespace veldari::longrun {

std::string checkpoint_text(const Checkpoint& checkpoint) {
  std::string text = header_line(checkpoint.identity, checkpoint.shard);
  const std::span<const structures::VeldariImageDetections> all(checkpoint.records);
  // The run's time goes with the last batch (an empty one when there are no records).
  for (std::size_t at = 0; at < all.size() || (at == 0 && checkpoint.seconds > 0);
       at += COMPACT_BATCH) {
    const std::size_t count = std::min(COMPACT_BATCH, all.size() - at);
    // With 10000 records the batches start at 0, 4096 and 8192; only the third, of 1808 records,
    // reaches the end and carries the seconds.
    const bool last = at + COMPACT_BATCH >= all.size();
    text += batch_line(all.subspan(at, count), last && checkpoint.seconds > 0
                                                   ? std::optional(checkpoint.seconds)
                                                   : std::nullopt);
  }
  if (checkpoint.complete) text += end_line(checkpoint.records.size());
  return text;
}

util::Result<std::uint64_t> compact_journal(const std::filesystem::path& file,
                                            const RunIdentity& identity,
                                            const std::optional<Shard>& shard, bool complete) {
  Checkpoint checkpoint;
  auto loaded = load_checkpoint(file);
  if (!loaded) return std::unexpected(loaded.error());
  // Records and seconds come from disk; with no file they stay at their defaults, while identity,
  // shard and completeness are the caller's.
  if (*loaded) checkpoint = std::move(**loaded);
  checkpoint.identity = identity;
  checkpoint.shard = shard;
  checkpoint.complete = complete;
  return save_checkpoint(checkpoint, file);
}

void JournalSize::add_batch(std::uint64_t line_bytes) {
  bytes += line_bytes;
  dead_bytes += BATCH_OVERHEAD;
}

void JournalSize::replaced(const structures::VeldariImageDetections& earlier) {
  std::string text;
  // Rendered again with the journal's own record writer, because the length of the old text is not
  // kept anywhere.
  append_record_text(text, earlier);
  dead_bytes += text.size() + 1;  // and its comma
}

}  // namespace veldari::longrun
