#pragma once
// The long-run side of veldari-detect: the MegaDetector output file, checkpoints that let a cut
// off run go on where it stopped, and the exit after Ctrl-C.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/options.hpp"
#include "exports/md_json.hpp"
#include "longrun/resume.hpp"
#include "main/app_state.hpp"
#include "main/host.hpp"
#include "main/md_export.hpp"
#include "main/process_run.hpp"
#include "util/error.hpp"

namespace veldari::cli {

// Exit status after SIGINT or SIGTERM.
inline constexpr int EXIT_INTERRUPTED = 130;

// Declares --md-json and the options of the MegaDetector file on `app`; returns --md-json.
CLI::Option* declare_md_options(CLI::App& app, std::optional<std::filesystem::path>& file,
                                exports::MdOptions& md);

// Declares --md-json, --checkpoint, --checkpoint-every, --keep-checkpoint and --shard.
void declare_long_run_options(CLI::App& app, Options& options);

// The batch file's time and writer live in the core, which the desktop shares.
using main::md_completion_time;
using main::write_md_json;

class LongRun {
 public:
  // Opens the checkpoint the options name, if any. Fails with the reason to report when it
  // cannot be used (damaged, made for another run, not writable) or the model file is missing.
  // With `only_check`, a checkpoint that exists is checked the same way but neither opened nor
  // changed, and none is written (--check).
  static util::Result<std::unique_ptr<LongRun>> start(const Options& options,
                                                      const main::RunRequest& request,
                                                      main::Host& host, bool only_check = false);

  // The hooks for the run: the checkpoint's, and `should_stop` as the stop poll. `warn` is
  // told at once, once, when a save of the checkpoint fails.
  run_hooks::RunHooks hooks(std::function<bool()> should_stop,
                            std::function<void(const std::string&)> warn = {});

  // Said once before the run: a partly written last batch of the checkpoint was left out.
  std::optional<std::string> note() const;
  // After a complete run: saves the checkpoint (and marks it complete when it is kept). Fails
  // with the reason to report (including one from a save during the run).
  util::Result<void> run_completed();
  // After a run stopped by a signal: saves what was done and returns the line to report.
  std::string interrupted();
  // After a run that failed with `reason` (the machine's memory ran out): saves what was done
  // and returns the line to report, `reason` with what the checkpoint now holds.
  std::string failed(const std::string& reason);
  // Writes the MegaDetector file when one was asked for.
  util::Result<void> export_md(const main::AppState& state);
  // At the end of the tool: removes the checkpoint when everything succeeded, unless it is to
  // be kept.
  util::Result<void> finish(bool succeeded);
  // The model file the run loads, when it was found before the run (checkpoint or batch file).
  const std::optional<std::filesystem::path>& model() const { return model_; }

 private:
  LongRun() = default;
  bool keeps_checkpoint() const;
  // Saves the checkpoint and says what it holds after `what`.
  std::string saved_after(const std::string& what);

  const Options* options_ = nullptr;
  std::optional<std::filesystem::path> model_;
  std::unique_ptr<longrun::ResumableRun> resumable_;
};

}  // namespace veldari::cli
