#include "main/run_summary.hpp"

#include <array>
#include <cstdint>

#include "main/threshold.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::app {

nlohmann::json run_summary(const AppState& state) {
  return state.read([](const App& app) {
    std::array<std::uint64_t, structures::LABELLED_CLASS_COUNT> with{};
    std::uint64_t empty = 0;
    nlohmann::json failures = nlohmann::json::array();
    for (const auto& record : app.results) {
      if (record.error) {
        failures.push_back(
            {{"file", util::to_valid_utf8(util::relative_path(record.file, app.path))},
             {"reason", util::to_valid_utf8(*record.error)}});
        continue;
      }
      if (record.detections.empty()) ++empty;
      std::array<bool, structures::LABELLED_CLASS_COUNT> seen{};
      for (const auto& d : record.detections) {
        if (d.class_index < seen.size()) seen[d.class_index] = true;
      }
      for (std::size_t k = 0; k < seen.size(); ++k) with[k] += seen[k] ? 1 : 0;
    }
    return nlohmann::json{{"images", app.results.size()},
                          {"animals", with[0]},
                          {"humans", with[1]},
                          {"vehicles", with[2]},
                          {"empty", empty},
                          {"failed", failures.size()},
                          {"failures", std::move(failures)},
                          {"confidenceThreshold", threshold_for_page(app.confidence_threshold)},
                          {"seconds", app.seconds}};
  });
}

}  // namespace veldari::app
