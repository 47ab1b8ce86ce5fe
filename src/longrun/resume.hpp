#pragma once
// Resuming a long run from its checkpoint: the run hooks that reuse the saved records, save new
// ones every N images and keep what the run has not reached yet.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "longrun/checkpoint.hpp"
#include "main/process_run.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

inline constexpr std::size_t DEFAULT_CHECKPOINT_EVERY = 500;

class ResumableRun {
 public:
  // Reads the checkpoint at `file`, if there is one. Fails when it cannot be read, is damaged,
  // or was made for another run (`identity` differs); nothing is changed on disk then.
  // `folder` is the folder text as given to the run, against which image paths are made
  // relative. A run that starts without a checkpoint writes an empty one at once, so that a
  // path that cannot be written is found before any work is done.
  static util::Result<ResumableRun> open(std::filesystem::path file, RunIdentity identity,
                                         std::string folder, std::size_t every);

  // Hooks for app::run_processing. `should_stop` is passed through as the run's stop poll.
  // The hooks refer to this object, which must outlive the run.
  app::RunHooks hooks(std::function<bool()> should_stop = {});

  // Saves the records made so far together with the saved records the run has not reached.
  util::Result<void> save();
  // Removes the checkpoint file (after a run and its exports succeeded).
  util::Result<void> remove();

  std::size_t saved_records() const { return saved_.size(); }  // read at open
  std::size_t reused() const { return reused_; }
  std::size_t done() const { return records_.size(); }
  // The first error of a periodic save, if any (the run goes on; the caller reports it).
  const std::optional<util::Error>& save_error() const { return save_error_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  ResumableRun() = default;
  std::string key_of(const std::string& image_path) const;
  std::optional<structures::VeldariImageDetections> previous(const std::string& image_path);
  void recorded(const std::vector<structures::VeldariImageDetections>& so_far);

  std::filesystem::path file_;
  RunIdentity identity_;
  std::string folder_;
  std::size_t every_ = DEFAULT_CHECKPOINT_EVERY;

  // Saved records by relative path; an entry is emptied once the run has appended it.
  std::vector<std::optional<structures::VeldariImageDetections>> saved_;
  std::unordered_map<std::string, std::size_t> saved_index_;
  // Full paths of the images whose saved records the run has been given.
  std::unordered_set<std::string> handed_out_;
  // This run's records so far, with relative paths, in list order.
  std::vector<structures::VeldariImageDetections> records_;
  std::size_t reused_ = 0;
  std::size_t new_since_save_ = 0;
  std::optional<util::Error> save_error_;
};

}  // namespace veldari::longrun
