#pragma once
// `run_overview` and `veldari-detect --overview`: the latest run per folder (usually one per
// camera or site) and over time (by the hour of the day and the date the photos were taken).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "main/run_summary.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::main {

// The folder name of the photos directly in the run's folder.
inline constexpr const char* TOP_FOLDER = ".";

// The records of the photos in one folder: the folder that holds them, relative to the run's
// folder with "/" separators (TOP_FOLDER for the run's own).
struct FolderCounts {
  std::string folder;
  RunCounts counts;
};

// One row per folder that holds a photo of the run, in the byte order of the folder names.
std::vector<FolderCounts> folder_counts(
    const std::vector<structures::VeldariImageDetections>& records, const std::string& run_folder);

// The photos that were read, taken in one hour of the day or on one date, and how many of them
// have at least one animal, human or vehicle.
struct TimeCounts {
  std::uint64_t photos = 0;
  std::uint64_t animals = 0;
  std::uint64_t humans = 0;
  std::uint64_t vehicles = 0;
};

struct TimeOverview {
  std::array<TimeCounts, 24> hours{};
  std::vector<std::pair<std::string, TimeCounts>> dates;  // "YYYY-MM-DD", every date, in order
  TimeCounts undated;  // read, but with no date of the form EXIF writes
};

// When the photo at a path was taken, as EXIF writes it ("YYYY:MM:DD HH:MM:SS"), if it says.
using TakenAt = std::function<std::optional<std::string>(const std::string& path)>;

// The read records over time; `taken` is asked for each (from several threads at once).
TimeOverview time_overview(const std::vector<structures::VeldariImageDetections>& records,
                           const TakenAt& taken);

// {folders: [{folder, images, animals, humans, vehicles, empty, unreadable}], hours: 24 x
// {photos, animals, humans, vehicles} (hour 0 first), dates: [{date, photos, animals, humans,
// vehicles}], undated: {photos, animals, humans, vehicles}} of the latest run, the dates from
// each photo's EXIF DateTimeOriginal through `taken`.
nlohmann::json run_overview(const AppState& state, const TakenAt& taken);

// The per-folder table as CSV, "folder,images,animals,humans,vehicles,empty,unreadable" and a
// row per folder, written atomically.
util::Result<void> write_overview_csv(const std::vector<FolderCounts>& rows,
                                      const std::filesystem::path& file);

}  // namespace veldari::main
