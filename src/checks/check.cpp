/*
 * Converts a check between its struct and its JSON form, and tests whether it suits a record.
 * check_from_json passes each box to box_of, which leaves categories and frames to category_of and
 * frame_of; the first error ends the reading and goes up unchanged. Unknown keys are errors too,
 * so a misspelt one cannot silently drop a correction. Sources are held against a record only in
 * fits(), because the JSON does not carry the number of detections.
 */
#include "checks/check.hpp"

#include <cmath>
#include <set>
#include <string>

namespace veldari::checks {

using nlohmann::json;

namespace {

// Four decimals, as the page sends them and the review records carry them.
double rounded(float value) { return std::round(static_cast<double>(value) * 1e4) / 1e4; }

util::Result<std::uint32_t> category_of(const json& value) {
  // The integer test comes first because get() would turn 2.5 into 2.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
      value.get<std::int64_t>() > 3) {
    return util::fail("a category is 1, 2 or 3");
  }
  return value.get<std::uint32_t>();
}

// A frame inside the picture with some area.
util::Result<Frame> frame_of(const json& value) {
  if (!value.is_array() || value.size() != 4) return util::fail("a bbox is four numbers");
  Frame frame{};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!value[i].is_number()) return util::fail("a bbox is four numbers");
    const double v = value[i].get<double>();
    // NaN would pass both comparisons, so finiteness has a test of its own.
    if (!std::isfinite(v) || v < 0.0 || v > 1.0) return util::fail("a bbox lies within 0 and 1");
    frame[i] = static_cast<float>(v);
  }
  // The area is tested on the floats, since a tiny double can become zero in the conversion. The
  // sums get a small margin because rounding x and width separately can push them just over 1; x
  // 0.7 with width 0.4 still fails.
  if (!(frame[2] > 0.0f) || !(frame[3] > 0.0f) || frame[0] + frame[2] > 1.0001f ||
      frame[1] + frame[3] > 1.0001f) {
    return util::fail("a bbox lies inside the picture and has an area");
  }
  return frame;
}

util::Result<BoxCheck> box_of(const json& value) {
  if (!value.is_object()) return util::fail("a box is an object");
  BoxCheck box;
  for (const auto& [key, item] : value.items()) {
    if (key == "source") {
      // Without the upper limit 4294967296 would wrap to 0 and correct the wrong detection.
      if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
          item.get<std::int64_t>() > INT64_C(0xFFFFFFFF)) {
        return util::fail("a source is a detection's position");
      }
      box.source = item.get<std::uint32_t>();
    } else if (key == "rejected") {
      if (!item.is_boolean()) return util::fail("rejected is true or false");
      box.rejected = item.get<bool>();
    } else if (key == "category") {
      auto category = category_of(item);
      if (!category) return std::unexpected(category.error());
      box.category = *category;
    } else if (key == "bbox") {
      auto frame = frame_of(item);
      if (!frame) return std::unexpected(frame.error());
      box.frame = *frame;
    } else {
      return util::fail("a box has no key \"" + key + "\"");
    }
  }
  // Tested after the loop because the keys may come in any order. A box with only a source passes
  // and leaves its detection as it is.
  if (!box.source && (!box.category || !box.frame || box.rejected)) {
    return util::fail("a box drawn by hand has a category and a bbox and is not rejected");
  }
  return box;
}

}  // namespace

// Unset fields are left out, and a missing field means the detector's value stands. A check
// without boxes that is not empty becomes {"boxes": []}.
json to_json(const PhotoCheck& check) {
  if (check.empty) return json{{"empty", true}};
  json boxes = json::array();
  for (const BoxCheck& b : check.boxes) {
    json box = json::object();
    if (b.source) box["source"] = *b.source;
    if (b.rejected) box["rejected"] = true;
    if (b.category) box["category"] = *b.category;
    if (b.frame) {
      box["bbox"] = json::array({rounded((*b.frame)[0]), rounded((*b.frame)[1]),
                                 rounded((*b.frame)[2]), rounded((*b.frame)[3])});
    }
    boxes.push_back(std::move(box));
  }
  return json{{"boxes", std::move(boxes)}};
}

util::Result<PhotoCheck> check_from_json(const json& value) {
  if (!value.is_object()) return util::fail("a check is an object");
  for (const auto& [key, item] : value.items()) {
    if (key != "empty" && key != "boxes") return util::fail("a check has no key \"" + key + "\"");
  }
  PhotoCheck check;
  const auto empty = value.find("empty");
  const auto boxes = value.find("boxes");
  if (empty != value.end()) {
    if (!empty->is_boolean()) return util::fail("empty is true or false");
    check.empty = empty->get<bool>();
  }
  if (boxes != value.end()) {
    if (!boxes->is_array()) return util::fail("boxes is a list");
    for (const json& item : *boxes) {
      auto box = box_of(item);
      if (!box) return std::unexpected(box.error());
      check.boxes.push_back(std::move(*box));
    }
  }
  // Equal sides mean both forms or neither. {"empty": true, "boxes": []} and {"empty": false} are
  // refused; {"boxes": []} passes and confirms the detections as they are.
  if (check.empty == (boxes != value.end())) {
    return util::fail("a check is either empty or has boxes");
  }
  return check;
}

bool fits(const PhotoCheck& check, std::size_t detections) {
  std::set<std::uint32_t> seen;
  for (const BoxCheck& b : check.boxes) {
    if (!b.source) continue;
    // insert() reports false for a source seen before. With three detections, sources 0 and 2 fit,
    // while a 3 or a second 2 does not.
    if (*b.source >= detections || !seen.insert(*b.source).second) return false;
  }
  return true;
}

}  // namespace veldari::checks
