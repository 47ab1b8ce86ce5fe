/*
 * Rewrites a MegaDetector batch document in place from a map of checks. apply_to_batch first pairs
 * each check with its image and returns on the first misfit while the document is still untouched.
 * Only then does corrected() build a new detection list for each pair, and last the optional
 * confidence limit thins the images without an applied check. known_count and corrected() must
 * count by the same test, md_detection, since a check's sources are positions in that count.
 */
#include "checks/batch.hpp"

#include <cmath>
#include <set>

#include "exports/md_json.hpp"
#include "exports/md_read.hpp"
#include "exports/number_format.hpp"
#include "util/utf8.hpp"

namespace veldari::checks {

using nlohmann::ordered_json;

namespace {

ordered_json md_frame(const Frame& f) {
  return ordered_json::array({exports::round_decimal(f[0], exports::MD_BBOX_DECIMALS),
                              exports::round_decimal(f[1], exports::MD_BBOX_DECIMALS),
                              exports::round_decimal(f[2], exports::MD_BBOX_DECIMALS),
                              exports::round_decimal(f[3], exports::MD_BBOX_DECIMALS)});
}

// The image's detections as `check` leaves them; `known` counts the detections the review
// showed (those md_detection takes), which `source` names.
ordered_json corrected(const ordered_json& detections, const PhotoCheck& check,
                       const exports::MdCategories& categories) {
  ordered_json out = ordered_json::array();
  if (check.empty) return out;
  std::map<std::uint32_t, const BoxCheck*> by_source;
  for (const BoxCheck& b : check.boxes) {
    if (b.source) by_source[*b.source] = &b;
  }
  std::uint32_t known = 0;
  for (const auto& d : detections) {
    // An unknown detection is copied without moving `known` on. In a list of known, unknown,
    // known, source 1 is therefore the third entry.
    if (!exports::md_detection(d, categories)) {
      out.push_back(d);
      continue;
    }
    const auto it = by_source.find(known++);
    if (it == by_source.end()) {
      out.push_back(d);
      continue;
    }
    const BoxCheck& b = *it->second;
    if (b.rejected) continue;
    // Starting from a copy keeps the fields a check does not touch, such as the confidence and
    // whatever else the writer added.
    ordered_json kept = d;
    if (b.category) kept["category"] = categories.id_of(*b.category - 1);
    if (b.frame) kept["bbox"] = md_frame(*b.frame);
    out.push_back(std::move(kept));
  }
  for (const BoxCheck& b : check.boxes) {
    if (b.source || !b.category || !b.frame) continue;
    ordered_json drawn;
    drawn["category"] = categories.id_of(*b.category - 1);
    drawn["conf"] = 1.0;
    drawn["bbox"] = md_frame(*b.frame);
    drawn["manual"] = true;
    out.push_back(std::move(drawn));
  }
  return out;
}

// Gives the bound that fits() holds the sources to. Counting all detections instead would let
// through a source that corrected() never reaches.
std::size_t known_count(const ordered_json& detections, const exports::MdCategories& categories) {
  std::size_t n = 0;
  for (const auto& d : detections) n += exports::md_detection(d, categories).has_value();
  return n;
}

}  // namespace

util::Result<BatchApplied> apply_to_batch(ordered_json& doc, std::string_view name,
                                          const std::map<std::string, PhotoCheck>& checks,
                                          std::string_view prefix,
                                          std::optional<float> min_confidence) {
  // Has to come before the lookups below, which take the keys and their types for granted.
  if (auto problem = exports::md_shape_problem(doc)) {
    return util::fail(std::string(name) + " is not a MegaDetector batch file: " + *problem);
  }
  const exports::MdCategories categories(doc["detection_categories"]);
  std::map<std::string, ordered_json*> images;
  // When two images share a file name, emplace keeps the first. The pointers hold because the
  // image list is not resized in this function.
  for (auto& image : doc["images"]) images.emplace(image["file"].get<std::string>(), &image);

  // Everything is checked before anything changes.
  BatchApplied applied;
  std::vector<std::pair<ordered_json*, const PhotoCheck*>> work;
  for (const auto& [photo, check] : checks) {
    const auto it = images.find(std::string(prefix) + photo);
    if (it == images.end()) {
      // A check without its image is reported, not refused, so a batch file covering only some of
      // the photos still gets the rest.
      applied.not_in_batch.push_back(photo);
      continue;
    }
    ordered_json& image = *it->second;
    const auto detections = image.find("detections");
    if (detections == image.end() || !detections->is_array() ||
        (image.contains("failure") && image["failure"].is_string())) {
      applied.failed.push_back(photo);
      continue;
    }
    if (!fits(check, known_count(*detections, categories))) {
      return util::fail("The checks do not fit " + std::string(name) + ": the check of " +
                        util::to_valid_utf8(photo) +
                        " names a detection that the image does not have there (are they the "
                        "checks of other results?)");
    }
    // Only queued here: a later check that does not fit can still return with nothing changed.
    work.emplace_back(&image, &check);
  }
  for (auto& [image, check] : work) {
    (*image)["detections"] = corrected((*image)["detections"], *check, categories);
  }
  applied.checked = work.size();
  if (min_confidence) {
    std::set<const ordered_json*> checked;
    // Checked images are known by their address, not their name, so a second entry of the same
    // name still gets the limit.
    for (const auto& [image, check] : work) checked.insert(image);
    for (auto& image : doc["images"]) {
      auto detections = image.find("detections");
      if (checked.contains(&image) || detections == image.end() || !detections->is_array()) {
        continue;
      }
      ordered_json kept = ordered_json::array();
      for (const auto& d : *detections) {
        const auto known = exports::md_detection(d, categories);
        // An unknown detection stays whatever its confidence. With a limit of 0.5, a known one at
        // 0.5 stays and one at 0.4 goes.
        if (!known || known->confidence >= *min_confidence) kept.push_back(d);
      }
      *detections = std::move(kept);
    }
  }
  return applied;
}

}  // namespace veldari::checks
