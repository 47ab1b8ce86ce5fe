#pragma once
// The image-set export: which images are copied, with which boxes drawn.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "structures/structures.hpp"
#include "util/enum_names.hpp"
#include "util/error.hpp"

namespace veldari::exports {

enum class IncludeCriteria { Include, Intersect, Exclude };

// The modes' names, as the page sends them; the command-line tool takes them in any letter case.
inline constexpr util::EnumNames<IncludeCriteria, 3> INCLUDE_CRITERIA_NAMES({
    {"Include", IncludeCriteria::Include},
    {"Intersect", IncludeCriteria::Intersect},
    {"Exclude", IncludeCriteria::Exclude},
});

struct FilterCriteria {
  IncludeCriteria animals = IncludeCriteria::Include;
  IncludeCriteria humans = IncludeCriteria::Intersect;
  IncludeCriteria vehicles = IncludeCriteria::Intersect;
  IncludeCriteria empty = IncludeCriteria::Intersect;
};

struct DrawCriteria {
  bool animals = true;
  bool humans = true;
  bool vehicles = true;
};

bool is_selected(const structures::VeldariImageDetections& record, const FilterCriteria& filter);

// What an image-set export did. The first reasons are those of the first such image in list
// order, whatever order the workers finished in.
struct ImageExportSummary {
  std::size_t selected = 0;    // records the filter chose
  std::size_t written = 0;     // copies in place
  std::size_t unreadable = 0;  // selected source images that could not be opened or decoded
  std::string first_unreadable;
  std::size_t failed = 0;    // selected images whose copy could not be written
  std::string first_failed;  // one sentence: the system's reason, or why the copy was refused
  bool stopped = false;      // `should_stop` answered true before every image was handled
};

// Writes the selected images below `output_folder`, in parallel, each through a temporary file
// renamed into place, never through a link (util::FolderBeneath). Per-image failures are
// counted in the summary; an error is returned only when the output folder itself cannot be
// created. `should_stop`, when given, is asked before each image: once it answers true the
// images not yet started are left (those in hand are finished).
//
// `on_progress`, when given, hears (images finished, images selected): (0, total) first, then
// at most about ten times a second while the workers run, then once at the end. It is called
// from one thread at a time, with counts that never go down.
using ExportProgress = std::function<void(std::size_t done, std::size_t total)>;
util::Result<ImageExportSummary> export_image(
    const std::vector<structures::VeldariImageDetections>& results,
    const std::filesystem::path& processed_folder, const std::filesystem::path& output_folder,
    const FilterCriteria& filter, const DrawCriteria& draw,
    const std::function<bool()>& should_stop = {}, const ExportProgress& on_progress = {});

}  // namespace veldari::exports
