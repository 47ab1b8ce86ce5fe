#pragma once
// Resuming a long run from its checkpoint: the run hooks that reuse the saved records and
// append new ones to the checkpoint's journal every N images.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "longrun/checkpoint.hpp"
#include "longrun/checkpoint_lock.hpp"
#include "longrun/journal_compaction.hpp"
#include "longrun/shard.hpp"
#include "run_hooks/run_hooks.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

inline constexpr std::size_t DEFAULT_CHECKPOINT_EVERY = 500;

class ResumableRun {
 public:
  // Reads the checkpoint at `file`, if there is one. Fails when it cannot be read, is damaged,
  // or was made for another run (`identity` or `shard` differs); nothing is changed on disk
  // then. `folder` is the folder text as given to the run, against which image paths are made
  // relative. A run that starts without a checkpoint writes one at once (its header), so that
  // a path that cannot be written is found before any work is done. With a shard, the run's
  // hooks leave out the images of the other shards. The checkpoint is locked first, for the
  // object's life: a checkpoint another run holds is refused, naming that run.
  static util::Result<ResumableRun> open(std::filesystem::path file, RunIdentity identity,
                                         std::string folder, std::size_t every,
                                         std::optional<Shard> shard = std::nullopt);

  // What open() checks of a checkpoint that exists, without writing anything: it can be read,
  // is not damaged (a torn last line aside, which open() cuts off) and belongs to this run and
  // shard. No checkpoint at `file` passes (whether one can be written there is for the caller).
  static util::Result<void> check(const std::filesystem::path& file, const RunIdentity& identity,
                                  const std::optional<Shard>& shard);

  // Hooks for the run (main::run_processing). `should_stop` is passed through as the run's stop
  // poll.
  // The hooks refer to this object, which must outlive the run.
  run_hooks::RunHooks hooks(std::function<bool()> should_stop = {});

  // Appends the records made since the last save (one batch); compacts the journal instead
  // when it has grown past twice the size of what it holds.
  util::Result<void> save();
  // After a run that went through every image: saves, then rewrites the journal compacted
  // with its end line, which marks it complete.
  util::Result<void> finish();
  // Removes the checkpoint file (after a run and its exports succeeded) and lets go of its lock.
  util::Result<void> remove();

  std::size_t saved_records() const { return saved_count_; }  // read at open
  std::size_t reused() const { return reused_; }
  std::size_t done() const { return seen_; }
  // The first error of a periodic save, if any (the run goes on; the caller reports it).
  const std::optional<util::Error>& save_error() const { return save_error_; }
  // Said once at open: the checkpoint's last batch was only partly written and is left out.
  const std::optional<std::string>& note() const { return note_; }
  const std::filesystem::path& file() const { return file_; }
  // Bytes this object has written to the checkpoint so far (appends and rewrites).
  std::uint64_t bytes_written() const { return bytes_written_; }
  // The time the run's earlier segments took, as the checkpoint had it at open, and that with
  // the time since the open: what each save keeps.
  double earlier_seconds() const { return earlier_seconds_; }
  double seconds_so_far() const;

 private:
  ResumableRun() = default;
  std::optional<structures::VeldariImageDetections> previous(const std::string& image_path);
  void recorded(const std::vector<structures::VeldariImageDetections>& so_far);
  util::Result<void> rewrite(bool complete);

  std::filesystem::path file_;
  CheckpointLock lock_;
  RunIdentity identity_;
  std::optional<Shard> shard_;
  std::string folder_;
  std::size_t every_ = DEFAULT_CHECKPOINT_EVERY;

  // Saved records by relative path, kept until the run has reached their image.
  std::vector<std::optional<structures::VeldariImageDetections>> saved_;
  std::unordered_map<std::string, std::size_t> saved_index_;
  std::size_t saved_count_ = 0;
  // Full paths of the images whose saved records the run has been given.
  std::unordered_set<std::string> handed_out_;
  std::size_t seen_ = 0;  // records of the run handled so far
  std::size_t reused_ = 0;
  // New records since the last save, as batch text (records joined by commas).
  std::string pending_;
  std::size_t pending_count_ = 0;
  // The journal on disk: its size, and how much of it is no longer needed.
  JournalSize journal_;
  std::uint64_t bytes_written_ = 0;
  bool append_failed_ = false;
  double earlier_seconds_ = 0.0;
  std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
  std::optional<util::Error> save_error_;
  std::optional<std::string> note_;
};

}  // namespace veldari::longrun
