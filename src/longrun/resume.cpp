#include "longrun/resume.hpp"

#include <system_error>
#include <utility>

#include "longrun/journal_compaction.hpp"
#include "longrun/journal_format.hpp"
#include "longrun/journal_read.hpp"
#include "longrun/journal_write.hpp"
#include "util/paths.hpp"

namespace veldari::longrun {

namespace {

// The checkpoint at `file`, if there is one, checked to be this run's: readable, undamaged
// (but for a torn last line), made with `identity`, of `shard`.
util::Result<std::optional<Checkpoint>> load_own(const std::filesystem::path& file,
                                                 const RunIdentity& identity,
                                                 const std::optional<Shard>& shard,
                                                 JournalInfo* journal) {
  auto loaded = load_checkpoint(file, journal);
  if (!loaded || !*loaded) return loaded;
  if (auto mismatch = identity_mismatch((*loaded)->identity, identity)) {
    return util::fail("Checkpoint " + file.string() + " belongs to another run (" + *mismatch +
                      ")");
  }
  const auto& saved_shard = (*loaded)->shard;
  if (saved_shard != shard) {
    const auto text = [](const std::optional<Shard>& s) {
      return s ? "the part of shard " + shard_text(*s) : std::string("a whole run");
    };
    return util::fail("Checkpoint " + file.string() + " is " + text(saved_shard) + ", not " +
                      text(shard));
  }
  return loaded;
}

}  // namespace

util::Result<void> ResumableRun::check(const std::filesystem::path& file,
                                       const RunIdentity& identity,
                                       const std::optional<Shard>& shard) {
  JournalInfo journal;
  auto loaded = load_own(file, identity, shard, &journal);
  if (!loaded) return std::unexpected(loaded.error());
  return {};
}

util::Result<ResumableRun> ResumableRun::open(std::filesystem::path file, RunIdentity identity,
                                              std::string folder, std::size_t every,
                                              std::optional<Shard> shard) {
  ResumableRun run;
  auto lock = CheckpointLock::take(file);
  if (!lock) return std::unexpected(std::move(lock.error()));
  run.lock_ = std::move(*lock);
  run.file_ = std::move(file);
  run.identity_ = std::move(identity);
  run.shard_ = shard;
  run.folder_ = std::move(folder);
  run.every_ = every == 0 ? 1 : every;

  JournalInfo journal;
  auto loaded = load_own(run.file_, run.identity_, run.shard_, &journal);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) {
    if (auto saved = run.rewrite(false); !saved) return std::unexpected(saved.error());
    return run;
  }
  auto& records = (*loaded)->records;
  run.saved_.reserve(records.size());
  for (auto& r : records) {
    run.saved_index_.emplace(r.file, run.saved_.size());
    run.saved_.emplace_back(std::move(r));
  }
  run.saved_count_ = run.saved_.size();
  run.earlier_seconds_ = (*loaded)->seconds;
  run.journal_ = journal;
  if (journal.torn_tail) {
    // Appending after a torn line would bury it inside the journal: cut it off first.
    if (auto cut = cut_checkpoint(run.file_, journal.bytes); !cut) {
      return std::unexpected(cut.error());
    }
    run.note_ = journal.torn_tail;
  }
  return run;
}

std::optional<structures::VeldariImageDetections> ResumableRun::previous(
    const std::string& image_path) {
  const auto it = saved_index_.find(util::checkpoint_key(image_path, folder_));
  if (it == saved_index_.end()) return std::nullopt;
  // A file replaced since its record was saved (another photo under the same name) is
  // detected again; its new record then takes the old one's place in the journal.
  if (!same_image(*saved_[it->second], image_path)) return std::nullopt;
  // A copy: the run may ask for every image before it starts.
  auto record = *saved_[it->second];
  // The run keeps full paths; the checkpoint keeps them relative to the folder.
  record.file = image_path;
  handed_out_.insert(image_path);
  return record;
}

void ResumableRun::recorded(const std::vector<structures::VeldariImageDetections>& so_far) {
  bool new_record = false;
  for (; seen_ < so_far.size(); ++seen_) {
    const auto& r = so_far[seen_];
    const std::string key = util::checkpoint_key(r.file, folder_);
    const auto saved = saved_index_.find(key);
    if (handed_out_.erase(r.file) != 0) {
      // Already in the journal; the copy kept for the run is no longer needed.
      if (saved != saved_index_.end()) {
        saved_[saved->second].reset();
        saved_index_.erase(saved);
      }
      ++reused_;
      continue;
    }
    if (saved != saved_index_.end()) {
      // Detected again although the journal holds it: the old record becomes dead weight.
      journal_.replaced(*saved_[saved->second]);
      saved_[saved->second].reset();
      saved_index_.erase(saved);
    }
    auto copy = r;
    copy.file = key;
    if (!pending_.empty()) pending_.push_back(',');
    append_record_text(pending_, copy);
    ++pending_count_;
    new_record = true;
  }
  if (!new_record || pending_count_ < every_) return;
  if (auto saved = save(); !saved && !save_error_) save_error_ = saved.error();
}

run_hooks::RunHooks ResumableRun::hooks(std::function<bool()> should_stop) {
  run_hooks::RunHooks h;
  h.previous_record = [this](const std::string& image_path) { return previous(image_path); };
  h.on_record = [this](const std::vector<structures::VeldariImageDetections>& so_far) {
    recorded(so_far);
  };
  if (shard_) {
    h.include_image = [this](const std::string& image_path) {
      return shard_of(util::checkpoint_key(image_path, folder_), shard_->count) == shard_->index;
    };
  }
  h.should_stop = std::move(should_stop);
  h.earlier_seconds = earlier_seconds_;
  return h;
}

double ResumableRun::seconds_so_far() const {
  return earlier_seconds_ +
         std::chrono::duration<double>(std::chrono::steady_clock::now() - opened_).count();
}

util::Result<void> ResumableRun::save() {
  if (pending_count_ == 0 && !append_failed_) return {};
  if (append_failed_) {
    // An append that failed may have left part of its line behind.
    if (auto cut = cut_checkpoint(file_, journal_.bytes); !cut) return cut;
    append_failed_ = false;
    if (pending_count_ == 0) return {};
  }
  const std::string line = batch_line_of(pending_, seconds_so_far());
  if (auto appended = append_to_checkpoint(file_, line); !appended) {
    append_failed_ = true;
    return appended;
  }
  bytes_written_ += line.size();
  journal_.add_batch(line.size());
  pending_.clear();
  pending_count_ = 0;
  if (journal_.wants_compaction()) return rewrite(false);
  return {};
}

util::Result<void> ResumableRun::finish() {
  if (auto saved = save(); !saved) return saved;
  return rewrite(true);
}

util::Result<void> ResumableRun::rewrite(bool complete) {
  auto written = compact_journal(file_, identity_, shard_, complete);
  if (!written) return std::unexpected(written.error());
  bytes_written_ += *written;
  journal_ = JournalSize{*written, 0};
  return {};
}

util::Result<void> ResumableRun::remove() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) return util::fail("Cannot remove checkpoint " + file_.string() + ": " + ec.message());
  lock_ = CheckpointLock();  // done with it: let go, the lock file with it
  return {};
}

}  // namespace veldari::longrun
