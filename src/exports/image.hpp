#pragma once
// The image-set export: which images are copied, with which boxes drawn.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::exports {

enum class IncludeCriteria { Include, Intersect, Exclude };

// The modes' names, as the page sends them; the command-line tool takes them in any letter case.
inline constexpr std::array<std::pair<IncludeCriteria, std::string_view>, 3>
    INCLUDE_CRITERIA_NAMES = {{
        {IncludeCriteria::Include, "Include"},
        {IncludeCriteria::Intersect, "Intersect"},
        {IncludeCriteria::Exclude, "Exclude"},
    }};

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

// Writes the selected images below `output_folder`, in parallel. Per-image failures are
// skipped; an error is returned only when the output folder itself cannot be created.
util::Result<void> export_image(const std::vector<structures::VeldariImageDetections>& results,
                                const std::filesystem::path& processed_folder,
                                const std::filesystem::path& output_folder,
                                const FilterCriteria& filter, const DrawCriteria& draw);

}  // namespace veldari::exports
