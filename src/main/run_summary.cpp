/*
 * Tallies records into per-category image counts and turns the latest run into the JSON for the
 * export screen. `count_records` feeds each record through `RunCounts::add`, and `run_summary`
 * calls it inside a single `state.read`, so the counts and the per-file lists describe the same
 * results. A record with an error goes to `failures`, a readable one with a detail to `notes`.
 */
#include "main/run_summary.hpp"

#include <array>

#include "main/threshold.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::main {

void RunCounts::add(const structures::VeldariImageDetections& record) {
  ++images;
  if (record.error) {
    ++failed;
    return;
  }
  // Only records that were read get here, so `images` equals `failed` plus the images read.
  if (record.detections.empty()) ++empty;
  // One flag per category makes this count images, not detections: three of class 0 and one of
  // class 2 add one animal and one vehicle.
  std::array<bool, structures::LABELLED_CLASS_COUNT> seen{};
  for (const auto& d : record.detections) {
    if (d.class_index < seen.size()) seen[d.class_index] = true;
  }
  animals += seen[0] ? 1 : 0;
  humans += seen[1] ? 1 : 0;
  vehicles += seen[2] ? 1 : 0;
}

RunCounts count_records(const std::vector<structures::VeldariImageDetections>& records) {
  RunCounts counts;
  for (const auto& record : records) counts.add(record);
  return counts;
}

nlohmann::json run_summary(const AppState& state) {
  return state.read([](const App& app) {
    const RunCounts counts = count_records(app.results);
    nlohmann::json failures = nlohmann::json::array();
    nlohmann::json notes = nlohmann::json::array();
    for (const auto& record : app.results) {
      // nlohmann's `dump` throws on invalid UTF-8 by default, and file names can hold arbitrary
      // bytes.
      const auto file = util::to_valid_utf8(util::relative_path(record.file, app.path));
      const auto detail = record.detail ? nlohmann::json(util::to_valid_utf8(*record.detail))
                                        : nlohmann::json(nullptr);
      if (record.error) {
        failures.push_back(
            {{"file", file}, {"reason", util::to_valid_utf8(*record.error)}, {"detail", detail}});
      } else if (record.detail) {
        notes.push_back({{"file", file}, {"detail", detail}});
      }
    }
    return nlohmann::json{{"images", counts.images},
                          {"animals", counts.animals},
                          {"humans", counts.humans},
                          {"vehicles", counts.vehicles},
                          {"empty", counts.empty},
                          {"failed", counts.failed},
                          {"failures", std::move(failures)},
                          {"notes", std::move(notes)},
                          {"confidenceThreshold", threshold_for_page(app.confidence_threshold)},
                          {"seconds", app.seconds}};
  });
}

}  // namespace veldari::main
