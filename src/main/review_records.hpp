#pragma once
// `review_records`: what the review screen shows of the latest completed run.

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"

namespace veldari::main {

// { "confidenceThreshold": n, "records": [ { "index", "path", "failed", "width", "height",
// "counts", "boxes" }, ... ] } in the run's order. `path` is relative to the run's folder; `width`
// and `height` are the picture's as a viewer shows it (0 when failed); `counts` holds the number of
// animal, human and vehicle detections; each box is [category id, confidence, x, y, width,
// height] with fractions of the picture as a viewer shows it (the frame the detector saw). A
// failed record has "failed": true, its "error" text, no counts and no boxes. Results opened
// from a batch file that recommends a threshold above their lowest confidence also have
// "startConfidence", where the slider starts.
nlohmann::json review_records(const AppState& state);

}  // namespace veldari::main
