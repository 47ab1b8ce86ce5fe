#include "exports/image.hpp"

#include <sys/stat.h>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tbb/parallel_for_each.h>

#include "exports/export_list.hpp"
#include "exports/image_geometry.hpp"
#include "util/magic_image.hpp"

namespace veldari::exports {

namespace {

// Rectangle colours by class_index: animal, human, vehicle.
constexpr std::array<util::Rgba8, 3> CLASS_COLOURS = {{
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

// True for a relative path that stays below the folder it is joined to. Records found by image
// discovery always give one; anything else (an image outside the processed folder) could land
// outside the export folder, even on the source image itself, so it is not written.
bool stays_below(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute() || !relative.has_filename()) return false;
  for (const auto& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

// A file by its device and inode, whatever the path it is reached by.
using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The run's source photos. An export folder inside the processed folder, or one that leads
// back into it through a link, can put a copy's path on a source photo (in/a.jpg exported into
// in/cam lands on in/cam/a.jpg); such a copy is not written, so no photo is ever replaced.
std::set<FileId> source_ids(const std::vector<structures::VeldariImageDetections>& results) {
  std::set<FileId> ids;
  for (const auto& record : results) {
    if (const auto id = file_id(record.file)) ids.insert(*id);
  }
  return ids;
}

void export_one(const structures::VeldariImageDetections& record,
                const std::filesystem::path& processed_folder,
                const std::filesystem::path& output_folder, const FilterCriteria& filter,
                const DrawCriteria& draw, const std::set<FileId>& sources) {
  if (!is_selected(record, filter)) return;
  const std::filesystem::path relative = relative_path(record.file, processed_folder.native());
  if (!stays_below(relative)) return;
  auto image = util::MagicImage::open(record.file);
  if (!image) return;

  const int orientation = image->orientation();
  for (const auto& detection : record.detections) {
    if (!draws(draw, detection.class_index)) continue;
    const PixelBox box = stored_box(detection, image->width(), image->height(), orientation);
    image->draw_bounding_box(box.left, box.top, box.width, box.height,
                             CLASS_COLOURS[detection.class_index]);
  }

  const std::filesystem::path target = output_folder / relative;
  if (const auto id = file_id(target); id && sources.contains(*id)) return;
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return;
  (void)image->save(target);  // a file that cannot be written is skipped like the others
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

util::Result<void> export_image(const std::vector<structures::VeldariImageDetections>& results,
                                const std::filesystem::path& processed_folder,
                                const std::filesystem::path& output_folder,
                                const FilterCriteria& filter, const DrawCriteria& draw) {
  // The system would see only the part before a NUL byte and write somewhere else.
  if (output_folder.native().find('\0') != std::string::npos) {
    return util::fail("the export folder name holds a NUL byte");
  }
  std::error_code ec;
  std::filesystem::create_directories(output_folder, ec);
  if (ec || !std::filesystem::is_directory(output_folder, ec)) {
    return util::fail("cannot create the export folder " + output_folder.string() +
                      (ec ? ": " + ec.message() : ""));
  }
  const std::set<FileId> sources = source_ids(results);
  // One record per task, from selection to writing; the pool has one worker per logical
  // processor unless the caller limits it (tbb::global_control).
  tbb::parallel_for_each(
      results.begin(), results.end(), [&](const structures::VeldariImageDetections& record) {
        try {
          export_one(record, processed_folder, output_folder, filter, draw, sources);
        } catch (const std::exception&) {
          // Out of memory or a path error: this image is skipped.
        }
      });
  return {};
}

}  // namespace veldari::exports
