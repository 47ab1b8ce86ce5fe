#pragma once
// The desktop's checkpoints: one file per run in a folder of their own (the user's state
// folder), named after the run's identity, so that choosing the same folder with the same
// model, threshold and subfolder choice continues where the last run stopped.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "longrun/checkpoint.hpp"
#include "run_hooks/run_keeper.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

// A checkpoint is saved after this many new images or this much time, whichever comes first.
inline constexpr std::size_t DESKTOP_CHECKPOINT_EVERY = 100;
inline constexpr std::chrono::seconds DESKTOP_CHECKPOINT_INTERVAL{60};

class CheckpointStore final : public run_hooks::RunKeeper {
 public:
  // `folder` need not exist yet; it is made with the first checkpoint.
  explicit CheckpointStore(
      std::filesystem::path folder,
      std::chrono::steady_clock::duration interval = DESKTOP_CHECKPOINT_INTERVAL);

  util::Result<std::unique_ptr<run_hooks::KeptRun>> open(
      const run_hooks::KeepRequest& request) override;
  std::optional<run_hooks::UnfinishedRun> latest_unfinished(
      const std::filesystem::path& model) override;
  util::Result<void> discard(const std::string& key) override;

  // The file that holds the checkpoint of runs with `identity`.
  std::filesystem::path file_for(const RunIdentity& identity) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::chrono::steady_clock::duration interval_;
};

}  // namespace veldari::longrun
