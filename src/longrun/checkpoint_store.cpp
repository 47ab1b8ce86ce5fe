/*
 * Keeps one checkpoint file per run identity in a folder and wraps each opened run in an object
 * that saves it as it goes. Opening derives the file name from a hash of the identity, so equal
 * settings meet the same file and continue it. The wrapper adds saves by time to those the run
 * makes by count, and at the end the file is either saved once more or removed. The search for an
 * unfinished run works from the files alone and returns a key that discarding accepts.
 */
#include "longrun/checkpoint_store.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "longrun/journal_format.hpp"
#include "longrun/journal_read.hpp"
#include "longrun/resume.hpp"
#include "opencv_yolov5/helpers.hpp"
#include "util/diagnostics.hpp"
#include "util/fnv1a.hpp"
#include "util/utf8.hpp"

namespace veldari::longrun {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* EXTENSION = ".checkpoint";

// Both the file name and the results identity come from this text, so a change to the field names,
// their order or their formatting makes existing checkpoints unfindable under their old names.
std::string identity_text(const RunIdentity& identity) {
  nlohmann::ordered_json j;
  to_json(j, identity);
  return j.dump();
}

// A stable name for a run: the hash of its identity's JSON text.
std::string identity_key(const RunIdentity& identity) {
  return "run-" + util::hex_64(util::fnv1a_64(identity_text(identity)));
}

// Keys come from the page: only names this store makes are accepted.
bool well_formed_key(const std::string& key) {
  // 20 is the 4 characters of "run-" plus 16 hex digits for 64 bits. With only these characters
  // allowed, a key cannot hold a path separator and lead out of the folder.
  if (key.size() != 20 || !key.starts_with("run-")) return false;
  return std::all_of(key.begin() + 4, key.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Owns the resumable run while it is being worked on. The hooks it gives out capture this object,
// so it must outlive them.
class StoredRun final : public run_hooks::KeptRun {
 public:
  StoredRun(ResumableRun run, Clock::duration interval, std::string identity)
      : run_(std::move(run)),
        interval_(interval),
        last_save_(Clock::now()),
        identity_(std::move(identity)) {}

  run_hooks::RunHooks hooks(std::function<bool()> should_stop) override {
    run_hooks::RunHooks h = run_.hooks(std::move(should_stop));
    // Besides the count rule of the checkpoint itself, a save at least once a minute, so that
    // slow images lose little when the machine goes down.
    h.on_record = [this, inner = std::move(h.on_record)](
                      const std::vector<structures::VeldariImageDetections>& so_far) {
      // The run's own hook goes first, so a save made below already covers what that hook did with
      // the new record.
      if (inner) inner(so_far);
      const auto now = Clock::now();
      // Without new records the clock is left alone, so after an idle stretch longer than the
      // interval the next new record is saved at once.
      if (now - last_save_ < interval_ || so_far.size() == saved_at_) return;
      // Time and count are noted before the save, so a failing disk is tried again only after
      // another full interval, not at every image.
      last_save_ = now;
      saved_at_ = so_far.size();
      if (auto saved = run_.save(); !saved) {
        util::diagnostic_line("Cannot save the checkpoint: " + saved.error().message);
        // The first failure stays, even when a later save succeeds.
        if (!failure_) failure_ = saved.error().message;
      }
    };
    return h;
  }
  std::optional<std::string> save_failure() const override {
    if (failure_) return failure_;
    // Reached only when no timed save has failed: reports an error the run met in its own saving.
    if (const auto& early = run_.save_error()) return early->message;
    return std::nullopt;
  }
  bool saved_work_remains() const override {
    std::error_code ec;
    // An error while looking counts as no file.
    return fs::exists(run_.file(), ec);
  }
  util::Result<void> keep() override {
    // A run that made nothing and continued nothing leaves nothing to continue.
    if (run_.done() == 0 && run_.saved_records() == 0) return run_.remove();
    return run_.save();
  }
  util::Result<void> completed() override { return run_.remove(); }
  std::string results_identity() const override { return identity_; }

 private:
  ResumableRun run_;
  Clock::duration interval_;
  Clock::time_point last_save_;
  std::size_t saved_at_ = 0;
  std::optional<std::string> failure_;
  std::string identity_;  // {"run": the run's identity}
};

}  // namespace

CheckpointStore::CheckpointStore(fs::path folder, Clock::duration interval)
    : folder_(std::move(folder)), interval_(interval) {}

fs::path CheckpointStore::file_for(const RunIdentity& identity) const {
  return folder_ / (identity_key(identity) + EXTENSION);
}

// Computes the identity, makes the folder if needed, then opens or continues the file belonging to
// that identity. When a file is present but cannot be opened, it is renamed and a second attempt
// starts on the free name.
util::Result<std::unique_ptr<run_hooks::KeptRun>> CheckpointStore::open(
    const run_hooks::KeepRequest& request) {
  auto identity = make_run_identity(request.folder, request.model, request.confidence_threshold,
                                    request.recursive, request.scoring, request.engine);
  if (!identity) return std::unexpected(std::move(identity.error()));
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) {
    return util::fail("Cannot make the checkpoint folder " + util::path_text(folder_) + ": " +
                      ec.message());
  }
  const fs::path file = file_for(*identity);
  auto run = ResumableRun::open(file, *identity, request.folder, DESKTOP_CHECKPOINT_EVERY);
  if (!run && fs::exists(file, ec)) {
    // A damaged checkpoint cannot be continued; it is put aside and the run starts afresh.
    fs::path aside = file;
    // The added ending changes the file's extension, so the search for unfinished runs passes it
    // by. A file set aside earlier under the same name is replaced.
    aside += ".damaged";
    fs::rename(file, aside, ec);
    util::diagnostic_line(run.error().message + "; set aside as " + util::path_text(aside));
    if (!ec) run = ResumableRun::open(file, *identity, request.folder, DESKTOP_CHECKPOINT_EVERY);
  }
  // Still holds the first error when there was no file to set aside or the rename failed.
  if (!run) return std::unexpected(std::move(run.error()));
  return std::make_unique<StoredRun>(std::move(*run), interval_,
                                     "{\"run\":" + identity_text(*identity) + "}");
}

// Goes through the saved runs from the newest file to the oldest and returns the first that can be
// continued; a candidate that fails a test is skipped rather than ending the search.
std::optional<run_hooks::UnfinishedRun> CheckpointStore::latest_unfinished(const fs::path& model) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  // A folder that does not exist yet sets the error code, which ends the loop at once and leaves
  // the list empty.
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != EXTENSION || !well_formed_key(p.stem().string())) continue;
    std::error_code time_ec;
    const auto when = fs::last_write_time(p, time_ec);
    // A file whose time cannot be read, for instance because it has just been removed, is left
    // out.
    if (!time_ec) files.emplace_back(when, p);
  }
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });

  // Leaving before the identity is made spares reading the whole model file when nothing is saved.
  if (files.empty()) return std::nullopt;
  // Only a run this model can continue is offered. The model's part of the identity is read
  // once (it reads the whole file); the other fields are the saved run's own.
  auto now = make_run_identity(folder_, model, 0.0f, true);
  if (!now) return std::nullopt;
  for (const auto& [when, file] : files) {
    auto loaded = load_checkpoint(file);
    // Passes over files that do not load or hold no checkpoint, runs that ended, and parts of
    // sharded runs.
    if (!loaded || !*loaded || (*loaded)->complete || (*loaded)->shard) continue;
    const Checkpoint& saved = **loaded;
    const auto differences = identity_differences(saved.identity, *now);
    // The folder, threshold and recursion given for the comparison are only fillers, so
    // differences in those fields mean nothing here and the model alone decides.
    if (std::any_of(differences.begin(), differences.end(),
                    [](const IdentityDifference& d) { return d.field == "model"; })) {
      continue;
    }
    auto images = opencv_yolov5::enumerate_images(saved.identity.folder, saved.identity.recursive);
    if (!images) continue;  // the folder is gone or unreadable
    run_hooks::UnfinishedRun found;
    found.key = file.stem().string();
    found.folder = saved.identity.folder;
    found.confidence_threshold = saved.identity.threshold;
    found.recursive = saved.identity.recursive;
    found.scoring = saved.identity.scoring;
    found.engine = saved.identity.engine;
    found.done = saved.records.size();
    // Counts the images in the folder as it is now, while the records date from the last save; if
    // photos were removed in between, done can exceed total.
    found.total = images->size();
    return found;
  }
  return std::nullopt;
}

util::Result<void> CheckpointStore::discard(const std::string& key) {
  // The check has to come before the key becomes part of a path to delete.
  if (!well_formed_key(key)) return util::fail("No saved run is called " + key);
  std::error_code ec;
  // Removing a file that is already gone sets no error, so discarding the same run twice succeeds.
  fs::remove(folder_ / (key + EXTENSION), ec);
  if (ec) return util::fail("Cannot remove the saved run " + key + ": " + ec.message());
  return {};
}

}  // namespace veldari::longrun
