/*
 * Builds the review screen's JSON from the results in the application state. review_records()
 * walks the records under the state's read call and has record_json() turn each into an object,
 * with numbers shortened by rounded() and text made valid UTF-8, since nlohmann's dump throws on
 * other bytes by default.
 */
#include "main/review_records.hpp"

#include <array>
#include <cmath>

#include "main/process_run.hpp"
#include "structures/structures.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::main {

namespace {

using nlohmann::json;

// Four decimals are finer than a pixel of the large view and keep 100,000 records compact.
double rounded(float value) {
  // JSON has no form for NaN or infinity, so these become 0. Otherwise 0.123456 is scaled to
  // 1234.56, rounded to 1235 and given as 0.1235.
  if (!std::isfinite(value)) return 0.0;
  return std::round(static_cast<double>(value) * 1e4) / 1e4;
}

json record_json(std::size_t index, const structures::VeldariImageDetections& record,
                 const std::string& folder) {
  json out = {{"index", index},
              {"path", util::to_valid_utf8(util::event_path(record.file, folder))},
              {"failed", record.error.has_value()}};
  // Set before the failure branch, so failed and readable records alike can carry a detail.
  if (record.detail) out["detail"] = util::to_valid_utf8(*record.detail);
  if (record.error) {
    out["error"] = util::to_valid_utf8(*record.error);
    out["width"] = 0;
    out["height"] = 0;
    out["counts"] = json::array({0, 0, 0});
    out["boxes"] = json::array();
    return out;
  }
  out["width"] = record.image_width.value_or(0);
  out["height"] = record.image_height.value_or(0);
  std::array<int, structures::LABELLED_CLASS_COUNT> counts{};
  json boxes = json::array();
  for (const auto& d : record.detections) {
    // A class without a label is left out of both the counts and the boxes, which keeps the
    // counts' sum equal to the number of boxes; the test also guards the array index below.
    if (d.class_index >= counts.size()) continue;
    ++counts[d.class_index];
    boxes.push_back(json::array({structures::category_id(d.class_index), rounded(d.confidence),
                                 rounded(d.x), rounded(d.y), rounded(d.width), rounded(d.height)}));
  }
  out["counts"] = counts;
  out["boxes"] = std::move(boxes);
  return out;
}

}  // namespace

json review_records(const AppState& state) {
  return state.read([](const App& app) {
    json records = json::array();
    for (std::size_t i = 0; i < app.results.size(); ++i) {
      records.push_back(record_json(i, app.results[i], app.path));
    }
    json answer{{"confidenceThreshold", rounded(app.confidence_threshold)},
                {"records", std::move(records)}};
    if (app.start_confidence) answer["startConfidence"] = *app.start_confidence;
    return answer;
  });
}

}  // namespace veldari::main
