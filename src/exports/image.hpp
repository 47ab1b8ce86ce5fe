#pragma once
// CONTRACT (to be implemented in image.cpp): the image-set export.

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::exports {

enum class IncludeCriteria { Include, Intersect, Exclude };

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

// JSON forms: "Include" | "Intersect" | "Exclude"; objects with all keys required.
// from_json throws nlohmann::json::exception on any other value (the dispatcher turns it into
// its "invalid args" rejection).
void to_json(nlohmann::json& j, const IncludeCriteria& c);
void from_json(const nlohmann::json& j, IncludeCriteria& c);
void to_json(nlohmann::json& j, const FilterCriteria& c);
void from_json(const nlohmann::json& j, FilterCriteria& c);
void to_json(nlohmann::json& j, const DrawCriteria& c);
void from_json(const nlohmann::json& j, DrawCriteria& c);

bool is_selected(const structures::VeldariImageDetections& record, const FilterCriteria& filter);

// Writes the selected images below `output_folder`, in parallel. Per-image failures are
// skipped; an error is returned only when the output folder itself cannot be created.
util::Result<void> export_image(const std::vector<structures::VeldariImageDetections>& results,
                                const std::filesystem::path& processed_folder,
                                const std::filesystem::path& output_folder,
                                const FilterCriteria& filter, const DrawCriteria& draw);

}  // namespace veldari::exports
