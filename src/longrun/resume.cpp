#include "longrun/resume.hpp"

#include <system_error>
#include <utility>

namespace veldari::longrun {

util::Result<ResumableRun> ResumableRun::open(std::filesystem::path file, RunIdentity identity,
                                              std::string folder, std::size_t every) {
  ResumableRun run;
  run.file_ = std::move(file);
  run.identity_ = std::move(identity);
  run.folder_ = std::move(folder);
  while (run.folder_.size() > 1 && run.folder_.back() == '/') run.folder_.pop_back();
  run.every_ = every == 0 ? 1 : every;

  auto loaded = load_checkpoint(run.file_);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) {
    if (auto saved = run.save(); !saved) return std::unexpected(saved.error());
    return run;
  }
  if (auto mismatch = identity_mismatch((*loaded)->identity, run.identity_)) {
    return util::fail("Checkpoint " + run.file_.string() + " belongs to another run (" + *mismatch +
                      ")");
  }
  auto& records = (*loaded)->records;
  run.saved_.reserve(records.size());
  for (auto& r : records) {
    run.saved_index_.emplace(r.file, run.saved_.size());
    run.saved_.emplace_back(std::move(r));
  }
  return run;
}

std::string ResumableRun::key_of(const std::string& image_path) const {
  // Discovery builds every image path as the folder, a separator and the path below it.
  if (folder_ == "/" && image_path.starts_with('/')) return image_path.substr(1);
  if (image_path.size() > folder_.size() && image_path.starts_with(folder_) &&
      image_path[folder_.size()] == '/') {
    std::size_t start = folder_.size();
    while (start < image_path.size() && image_path[start] == '/') ++start;
    return image_path.substr(start);
  }
  return std::filesystem::path(image_path)
      .lexically_relative(std::filesystem::path(folder_))
      .generic_string();
}

std::optional<structures::VeldariImageDetections> ResumableRun::previous(
    const std::string& image_path) {
  const auto it = saved_index_.find(key_of(image_path));
  if (it == saved_index_.end()) return std::nullopt;
  // A copy: the saved record stays part of the checkpoint until the run has reached its image,
  // since the run may ask for every image before it starts and be cut off on the way.
  auto record = *saved_[it->second];
  // The run keeps full paths; the checkpoint keeps them relative to the folder.
  record.file = image_path;
  handed_out_.insert(image_path);
  return record;
}

void ResumableRun::recorded(const std::vector<structures::VeldariImageDetections>& so_far) {
  bool new_record = false;
  while (records_.size() < so_far.size()) {
    auto r = so_far[records_.size()];
    std::string key = key_of(r.file);
    if (handed_out_.erase(r.file) != 0) {
      if (const auto it = saved_index_.find(key); it != saved_index_.end()) {
        saved_[it->second].reset();
        saved_index_.erase(it);
      }
      ++reused_;
    } else {
      new_record = true;
      ++new_since_save_;
    }
    r.file = std::move(key);
    records_.push_back(std::move(r));
  }
  if (!new_record || new_since_save_ < every_) return;
  if (auto saved = save(); !saved && !save_error_) save_error_ = saved.error();
}

app::RunHooks ResumableRun::hooks(std::function<bool()> should_stop) {
  app::RunHooks h;
  h.previous_record = [this](const std::string& image_path) { return previous(image_path); };
  h.on_record = [this](const std::vector<structures::VeldariImageDetections>& so_far) {
    recorded(so_far);
  };
  h.should_stop = std::move(should_stop);
  return h;
}

util::Result<void> ResumableRun::save() {
  Checkpoint checkpoint;
  checkpoint.identity = identity_;
  checkpoint.records.reserve(records_.size() + saved_index_.size());
  checkpoint.records.insert(checkpoint.records.end(), records_.begin(), records_.end());
  for (const auto& r : saved_) {
    if (r) checkpoint.records.push_back(*r);
  }
  new_since_save_ = 0;
  return save_checkpoint(checkpoint, file_);
}

util::Result<void> ResumableRun::remove() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) return util::fail("Cannot remove checkpoint " + file_.string() + ": " + ec.message());
  return {};
}

}  // namespace veldari::longrun
