#include "exports/image.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <tbb/parallel_for_each.h>

#include "exports/image_geometry.hpp"
#include "exports/source_photos.hpp"
#include "util/beneath.hpp"
#include "util/image/magic_image.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::exports {

namespace {

// Rectangle colours by class_index: animal, human, vehicle.
constexpr std::array<util::image::Rgba8, 3> CLASS_COLOURS = {{
    {255, 255, 255, 255},
    {255, 0, 0, 255},
    {0, 0, 255, 255},
}};

bool draws(const DrawCriteria& draw, std::uint32_t class_index) {
  switch (class_index) {
    case 0:
      return draw.animals;
    case 1:
      return draw.humans;
    case 2:
      return draw.vehicles;
    default:
      return false;
  }
}

using util::FileId;

// The counts of the workers, with the first reasons by list position.
class Tally {
 public:
  void written() { written_.fetch_add(1, std::memory_order_relaxed); }
  void unreadable(std::size_t at, std::string reason) { note(unreadable_, at, std::move(reason)); }
  void failed(std::size_t at, std::string reason) { note(failed_, at, std::move(reason)); }

  void into(ImageExportSummary& summary) const {
    summary.written = written_.load();
    summary.unreadable = unreadable_.count;
    summary.first_unreadable = unreadable_.first;
    summary.failed = failed_.count;
    summary.first_failed = failed_.first;
  }

 private:
  struct Kind {
    std::size_t count = 0;
    std::size_t first_at = SIZE_MAX;
    std::string first;
  };
  void note(Kind& kind, std::size_t at, std::string reason) {
    std::lock_guard lock(mutex_);
    ++kind.count;
    if (at < kind.first_at) {
      kind.first_at = at;
      kind.first = std::move(reason);
    }
  }

  std::atomic<std::size_t> written_{0};
  std::mutex mutex_;
  Kind unreadable_;
  Kind failed_;
};

void export_one(const structures::VeldariImageDetections& record, std::size_t at,
                const std::filesystem::path& processed_folder, const util::FolderBeneath& out,
                const DrawCriteria& draw, const std::set<FileId>& sources, Tally& tally) {
  const std::filesystem::path relative =
      util::relative_path(record.file, processed_folder.native());
  // Records found by discovery always stay below; anything else (an image outside the
  // processed folder) could land outside the export folder, even on the source image itself.
  if (!util::stays_below(relative)) {
    tally.failed(at,
                 "\"" + util::to_valid_utf8(record.file) + "\" lies outside the processed folder");
    return;
  }
  auto image = util::image::MagicImage::open(record.file);
  if (!image) {
    tally.unreadable(at, util::to_valid_utf8(image.error().message));
    return;
  }

  const int orientation = image->orientation();
  for (const auto& detection : record.detections) {
    if (!draws(draw, detection.class_index)) continue;
    const PixelBox box = stored_box(detection, image->width(), image->height(), orientation);
    image->draw_bounding_box(box.left, box.top, box.width, box.height,
                             CLASS_COLOURS[detection.class_index]);
  }

  if (const auto id = out.existing(relative); id && sources.contains(*id)) {
    // An export folder inside the processed folder, or one that leads back into it through a
    // link, can put a copy's path on a source photo (in/a.jpg exported into in/cam lands on
    // in/cam/a.jpg); such a copy is not written, so no photo is ever replaced.
    tally.failed(at, source_photo_text(relative));
    return;
  }
  auto bytes = image->encode();
  if (!bytes) {
    tally.failed(at, util::to_valid_utf8(bytes.error().message));
    return;
  }
  if (auto saved = out.write(relative, *bytes); !saved) {
    tally.failed(at, util::to_valid_utf8(saved.error().message));
    return;
  }
  tally.written();
}

}  // namespace

bool is_selected(const structures::VeldariImageDetections& record, const FilterCriteria& filter) {
  // A failed record has no detections: it counts as empty.
  bool animal = false, human = false, vehicle = false;
  const bool failed = record.error.has_value();
  if (!failed) {
    for (const auto& d : record.detections) {
      animal = animal || d.class_index == 0;
      human = human || d.class_index == 1;
      vehicle = vehicle || d.class_index == 2;
    }
  }
  const bool empty = failed || record.detections.empty();
  const std::array<std::pair<IncludeCriteria, bool>, 4> shown = {{
      {filter.animals, animal},
      {filter.humans, human},
      {filter.vehicles, vehicle},
      {filter.empty, empty},
  }};
  bool candidate = false, rejected = false;
  for (const auto& [mode, present] : shown) {
    if (!present) continue;
    candidate = candidate || mode == IncludeCriteria::Include;
    rejected = rejected || mode == IncludeCriteria::Exclude;
  }
  return candidate && !rejected;
}

namespace {

// Counts finished images across the workers and passes the count on at most once per step, from
// whichever worker first finds the step has passed; the others carry on without waiting.
class ProgressThrottle {
 public:
  static constexpr std::chrono::milliseconds STEP{100};

  ProgressThrottle(const ExportProgress& report, std::size_t total)
      : report_(report), total_(total), next_(std::chrono::steady_clock::now() + STEP) {
    if (report_) report_(0, total_);
  }

  void finished_one() {
    const std::size_t done = finished_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!report_ || std::chrono::steady_clock::now() < next_.load(std::memory_order_relaxed))
      return;
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_.load(std::memory_order_relaxed)) return;
    next_.store(now + STEP, std::memory_order_relaxed);
    // Under the lock, so a count read earlier by a slower worker is never sent after a larger one.
    reported_ = std::max(reported_, std::max(done, finished_.load(std::memory_order_relaxed)));
    report_(reported_, total_);
  }

  // After the workers have joined: the final count, whatever the last step sent.
  void finish() {
    if (report_) report_(finished_.load(), total_);
  }

 private:
  const ExportProgress& report_;
  const std::size_t total_;
  std::atomic<std::size_t> finished_{0};
  std::atomic<std::chrono::steady_clock::time_point> next_;
  std::mutex lock_;
  std::size_t reported_ = 0;
};

}  // namespace

util::Result<ImageExportSummary> export_image(
    const std::vector<structures::VeldariImageDetections>& results,
    const std::filesystem::path& processed_folder, const std::filesystem::path& output_folder,
    const FilterCriteria& filter, const DrawCriteria& draw,
    const std::function<bool()>& should_stop, const ExportProgress& on_progress) {
  auto out = util::FolderBeneath::open(output_folder);
  if (!out) return std::unexpected(out.error());
  const std::set<FileId> sources = source_ids(results);

  ImageExportSummary summary;
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (is_selected(results[i], filter)) chosen.push_back(i);
  }
  summary.selected = chosen.size();

  Tally tally;
  std::atomic<bool> stopped{false};
  ProgressThrottle progress(on_progress, chosen.size());
  // One record per task, from reading to writing; the pool has one worker per logical
  // processor unless the caller limits it (tbb::global_control).
  tbb::parallel_for_each(chosen.begin(), chosen.end(), [&](std::size_t at) {
    if (stopped.load(std::memory_order_relaxed)) return;
    if (should_stop && should_stop()) {
      stopped = true;
      return;
    }
    try {
      export_one(results[at], at, processed_folder, *out, draw, sources, tally);
    } catch (const std::exception& e) {
      tally.failed(at, e.what());  // out of memory or a path error: this image only
    }
    progress.finished_one();
  });
  progress.finish();
  tally.into(summary);
  summary.stopped = stopped.load();
  return summary;
}

}  // namespace veldari::exports
