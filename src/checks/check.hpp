#pragma once
// A photo as a person checked it on the review screen, in the form the page sends and the
// checks journal keeps: only what differs from the detector's record. `empty` says nothing is
// on the photo; otherwise each listed box either corrects one of the detector's detections
// (`source`, its position in the record: rejected, another category, another frame) or is one
// drawn by hand (no `source`; a category and a frame). Detections not listed were confirmed as
// they are.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace veldari::checks {

// x, y, width and height as fractions of the picture (the detector's form).
using Frame = std::array<float, 4>;

struct BoxCheck {
  std::optional<std::uint32_t> source;    // the detection it corrects; none: drawn by hand
  bool rejected = false;                  // nothing there (a detection's only)
  std::optional<std::uint32_t> category;  // category id, 1 to 3
  std::optional<Frame> frame;

  friend bool operator==(const BoxCheck&, const BoxCheck&) = default;
};

struct PhotoCheck {
  bool empty = false;
  std::vector<BoxCheck> boxes;

  friend bool operator==(const PhotoCheck&, const PhotoCheck&) = default;
};

// The wire form: {"empty": true} or {"boxes": [{"source", "rejected", "category", "bbox"}]}.
nlohmann::json to_json(const PhotoCheck& check);

// Reads the wire form; the error says what does not fit (for the "invalid args" text).
util::Result<PhotoCheck> check_from_json(const nlohmann::json& value);

// Whether `check` can stand for a record with `detections` detections: every source among
// them, none named twice.
bool fits(const PhotoCheck& check, std::size_t detections);

}  // namespace veldari::checks
