#pragma once
// The checks put into a MegaDetector batch file (`veldari-detect apply-checks`): the file as it
// was, every field of every writer kept, with the checked images' detections corrected.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/check.hpp"
#include "util/error.hpp"

namespace veldari::checks {

struct BatchApplied {
  std::size_t checked = 0;                // images of the file whose check was applied
  std::vector<std::string> not_in_batch;  // checked photos the file does not hold
  std::vector<std::string> failed;        // checked photos the file holds as failed: left alone
};

// Applies `checks` (by the photo's name as reviewed; `prefix` in front of it gives the file's
// `file`) to `doc` in place: rejected detections go, corrected ones take their category (the
// file's own id for it) and box (four decimals), boxes drawn by hand come after them with conf
// 1.0 and "manual": true; an image marked empty has no detections. Detections of categories
// this application does not know are kept as they are. With `min_confidence`, the images not
// checked keep only their detections at or above it (a checked image keeps what its check
// kept). Refused, changing nothing, when `doc` is not a batch document or a check names a
// detection its image does not have (the checks of other results).
util::Result<BatchApplied> apply_to_batch(nlohmann::ordered_json& doc, std::string_view name,
                                          const std::map<std::string, PhotoCheck>& checks,
                                          std::string_view prefix = {},
                                          std::optional<float> min_confidence = std::nullopt);

}  // namespace veldari::checks
