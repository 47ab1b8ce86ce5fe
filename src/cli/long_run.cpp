/*
 * Connects the checkpoint, shard and MegaDetector options with a run. The first functions declare
 * and validate the options; LongRun::start then finds the model and opens the checkpoint, hooks
 * passes the saving on to the run, and the remaining methods settle the checkpoint and word the
 * outcome. resumable_ is set only when a checkpoint was opened, and without it the methods that
 * deal with one do nothing or return the plain text. finish may delete the file, so whatever still
 * needs it must come first.
 */
#include "cli/long_run.hpp"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "exports/md_json.hpp"
#include "run_hooks/run_keeper.hpp"
#include "util/utf8.hpp"

namespace veldari::cli {

CLI::Option* declare_md_options(CLI::App& app, std::optional<std::filesystem::path>& file,
                                exports::MdOptions& md) {
  // Kept as a handle so that the options below can require it: given without --md-json, they are a
  // usage error.
  auto* md_json =
      app.add_option("--md-json", file, "write the results in the MegaDetector batch output format")
          ->type_name("FILE");
  app.add_flag("--md-image-size", md.image_size,
               "give each image's width and height in the MegaDetector file")
      ->needs(md_json);
  app.add_flag("--md-image-timestamp", md.image_timestamp,
               "give each image's EXIF date and time in the MegaDetector file")
      ->needs(md_json);
  app.add_option("--md-path-prefix", md.path_prefix,
                 "put P in front of every image name in the MegaDetector file")
      ->type_name("P")
      ->needs(md_json);
  return md_json;
}

void declare_long_run_options(CLI::App& app, Options& options) {
  declare_md_options(app, options.md_json, options.md);
  auto* checkpoint =
      app.add_option("--checkpoint", options.checkpoint,
                     "save the results so far to FILE and resume from it when it exists")
          ->type_name("FILE");
  app.add_option("--checkpoint-every", options.checkpoint_every,
                 "save the checkpoint after every N new images (default 500)")
      ->type_name("N")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            std::size_t n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // from_chars stops at the first character that is no digit, so the test of `end`
            // refuses "500x"; `ec` refuses an empty text, "-5" and a number too large for size_t,
            // and n > 0 refuses "0".
            if (ec == std::errc() && end == text.data() + text.size() && n > 0) return {};
            return "the checkpoint interval must be a whole number of images from 1 up, not '" +
                   text + "'";
          },
          ""))
      ->needs(checkpoint);
  app.add_flag("--keep-checkpoint", options.keep_checkpoint,
               "keep the checkpoint file after a successful run")
      ->needs(checkpoint);
  // "slurm" is read when the option is: a task without the array's variables is a usage error.
  const auto shard_of_text = [](const std::string& text) -> util::Result<longrun::Shard> {
    // Both callbacks below hold their own copy of this lambda, because they run while the command
    // line is parsed, after this function has returned.
    if (text == "slurm") return longrun::shard_from_slurm();
    if (auto shard = longrun::parse_shard(text)) return *shard;
    return util::fail("expected K/N with 0 <= K < N, or slurm, not '" + text + "'");
  };
  app.add_option_function<std::string>(
         "--shard",
         [&options, shard_of_text](const std::string& text) {
           options.shard = *shard_of_text(text);  // checked below first
         },
         "run only the images of shard K of N (FILE of --checkpoint is the shard's part, "
         "always kept); slurm: K and N of the Slurm array task")
      ->type_name("K/N|slurm")
      ->check(CLI::Validator(
          [shard_of_text](std::string& text) -> std::string {
            auto shard = shard_of_text(text);
            return shard ? std::string() : shard.error().message;
          },
          ""))
      ->needs(checkpoint);
}

util::Result<std::unique_ptr<LongRun>> LongRun::start(const Options& options,
                                                      const main::RunRequest& request,
                                                      main::Host& host, bool only_check) {
  std::unique_ptr<LongRun> run(new LongRun());
  // Only a pointer is kept: the options must outlive the LongRun.
  run->options_ = &options;
  // With neither option there is nothing to prepare, and model() stays empty, so the caller has to
  // resolve the model itself.
  if (!options.checkpoint && !options.md_json) return run;

  // The model file the run will load, found once here. When it cannot be found the run says
  // so; only a checkpoint needs it before the run starts.
  auto model = main::resolve_model(request.model_path, host);
  if (model) {
    run->model_ = *model;
  } else if (options.checkpoint) {
    return std::unexpected(std::move(model.error()));
  }
  if (!options.checkpoint) return run;

  // The model is known to be set here, since a checkpoint without one was refused above. The
  // identity is built from the folder, the model and the settings that go with it, and the
  // checkpoint is checked or opened against it.
  auto identity =
      longrun::make_run_identity(request.path, *run->model_, request.confidence_threshold,
                                 request.recursive, request.scoring, request.engine);
  if (!identity) return std::unexpected(identity.error());
  // resumable_ stays empty on this path, so the LongRun returned behaves as if no checkpoint had
  // been given.
  if (only_check) {
    auto checked = longrun::ResumableRun::check(*options.checkpoint, *identity, options.shard);
    if (!checked) return std::unexpected(checked.error());
    return run;
  }
  auto resumable =
      longrun::ResumableRun::open(*options.checkpoint, std::move(*identity), request.path,
                                  options.checkpoint_every, options.shard);
  if (!resumable) return std::unexpected(resumable.error());
  run->resumable_ = std::make_unique<longrun::ResumableRun>(std::move(*resumable));
  return run;
}

run_hooks::RunHooks LongRun::hooks(std::function<bool()> should_stop,
                                   std::function<void(const std::string&)> warn) {
  run_hooks::RunHooks h;
  // The checkpoint's hooks are taken first, then should_stop is set to the caller's; the other way
  // round, this assignment would overwrite it.
  if (resumable_) h = resumable_->hooks();
  h.should_stop = std::move(should_stop);
  if (resumable_ && warn && h.on_record) {
    // A checkpoint that cannot be saved is said at once, not only at the end of the night;
    // the run goes on and the last good checkpoint stays as it was.
    h.on_record = [this, record = std::move(h.on_record), warn = std::move(warn), told = false](
                      const std::vector<structures::VeldariImageDetections>& so_far) mutable {
      // Recording comes first because it may be what makes the save fail. `told` lives in the
      // lambda, so the warning is given once, however many later saves fail.
      record(so_far);
      if (!told && resumable_->save_error()) {
        told = true;
        std::error_code ec;
        // The error_code form of exists does not throw; a file whose state cannot be read counts
        // as not there.
        warn(run_hooks::save_failure_warning(resumable_->save_error()->message,
                                             std::filesystem::exists(resumable_->file(), ec)));
      }
    };
  }
  return h;
}

std::optional<std::string> LongRun::note() const {
  return resumable_ ? resumable_->note() : std::nullopt;
}

// A shard's checkpoint is one part of a larger result, so it is kept even without
// --keep-checkpoint.
bool LongRun::keeps_checkpoint() const { return options_->keep_checkpoint || options_->shard; }

util::Result<void> LongRun::run_completed() {
  if (!resumable_) return {};
  // A save that failed during the run is returned as the result, without another try.
  if (const auto& early = resumable_->save_error()) return std::unexpected(*early);
  // A checkpoint that is removed at the end needs no end line; one that is kept (a shard's
  // part above all) is compacted and marked complete.
  return keeps_checkpoint() ? resumable_->finish() : resumable_->save();
}

// For example "Interrupted after 740 images; the checkpoint run.ckpt holds them, run again to go
// on".
std::string LongRun::interrupted() {
  if (!resumable_) return "Interrupted";
  return saved_after("Interrupted after " + std::to_string(resumable_->done()) + " images");
}

std::string LongRun::failed(const std::string& reason) {
  if (!resumable_) return reason;
  return saved_after(reason + "; " + std::to_string(resumable_->done()) + " images were done");
}

std::string LongRun::saved_after(const std::string& what) {
  // Saves once more, so that images done since the last periodic save are kept too: a new run
  // stopped at 740 with an interval of 500 would otherwise lose 240. If this save fails, its
  // reason takes the place of the promise that the file holds them.
  if (auto saved = resumable_->save(); !saved) return what + "; " + saved.error().message;
  return what + "; the checkpoint " + util::path_text(resumable_->file()) +
         " holds them, run again to go on";
}

util::Result<void> LongRun::export_md(const main::AppState& state) {
  if (!options_->md_json) return {};
  // The model's name is left empty when start could not find the file; the export is written all
  // the same.
  return write_md_json(state, model_ ? util::path_text(model_->filename()) : std::string(),
                       *options_->md_json, options_->md);
}

util::Result<void> LongRun::finish(bool succeeded) {
  // A failed run keeps its checkpoint to resume from. keeps_checkpoint is the same test
  // run_completed uses, so a file that was marked complete there is not removed here.
  if (!resumable_ || !succeeded || keeps_checkpoint()) return {};
  return resumable_->remove();
}

}  // namespace veldari::cli
