#include "main/run_summary.hpp"

#include <array>

#include "main/threshold.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::main {

RunCounts count_records(const std::vector<structures::VeldariImageDetections>& records) {
  RunCounts counts;
  counts.images = records.size();
  for (const auto& record : records) {
    if (record.error) {
      ++counts.failed;
      continue;
    }
    if (record.detections.empty()) ++counts.empty;
    std::array<bool, structures::LABELLED_CLASS_COUNT> seen{};
    for (const auto& d : record.detections) {
      if (d.class_index < seen.size()) seen[d.class_index] = true;
    }
    counts.animals += seen[0] ? 1 : 0;
    counts.humans += seen[1] ? 1 : 0;
    counts.vehicles += seen[2] ? 1 : 0;
  }
  return counts;
}

nlohmann::json run_summary(const AppState& state) {
  return state.read([](const App& app) {
    const RunCounts counts = count_records(app.results);
    nlohmann::json failures = nlohmann::json::array();
    for (const auto& record : app.results) {
      if (!record.error) continue;
      failures.push_back({{"file", util::to_valid_utf8(util::relative_path(record.file, app.path))},
                          {"reason", util::to_valid_utf8(*record.error)}});
    }
    return nlohmann::json{{"images", counts.images},
                          {"animals", counts.animals},
                          {"humans", counts.humans},
                          {"vehicles", counts.vehicles},
                          {"empty", counts.empty},
                          {"failed", counts.failed},
                          {"failures", std::move(failures)},
                          {"confidenceThreshold", threshold_for_page(app.confidence_threshold)},
                          {"seconds", app.seconds}};
  });
}

}  // namespace veldari::main
