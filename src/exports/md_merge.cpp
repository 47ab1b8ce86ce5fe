/*
 * Joins several batch documents into one, or refuses with a reason. The shape of every input is
 * checked before any is compared, because the later steps index `info`, `detection_categories` and
 * `images` directly. Each input is then held against the first one, its images are collected under
 * unique names, and the sorted list replaces the images in a copy of the first document.
 */
#include "exports/md_merge.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "exports/md_read.hpp"
#include "util/utf8.hpp"

namespace veldari::exports {
namespace {

using nlohmann::ordered_json;

// A missing key gives a reference to one static null, so the result stays valid after the call; a
// found member lives only as long as `object`.
const ordered_json& member_or_null(const ordered_json& object, const char* key) {
  static const ordered_json null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// What must be the same in files that are merged: the detector and its metadata.
ordered_json detector_of(const ordered_json& doc) {
  const auto& info = doc["info"];
  return ordered_json::array(
      {member_or_null(info, "detector"), member_or_null(info, "detector_metadata")});
}

// Equal as JSON values, whatever the order of the keys.
bool same_value(const ordered_json& a, const ordered_json& b) {
  // ordered_json compares objects key by key in their stored order. Reparsing as plain json sorts
  // the keys, so {"a":1,"b":2} equals {"b":2,"a":1}.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

}  // namespace

util::Result<ordered_json> merge_md_documents(const std::vector<MdInput>& inputs) {
  if (inputs.empty()) return util::fail("No batch file to merge");
  for (const auto& input : inputs) {
    if (auto problem = md_shape_problem(input.document)) {
      return util::fail(input.name + " is not a MegaDetector batch file: " + *problem);
    }
  }
  const MdInput& first = inputs.front();
  ordered_json merged = first.document;
  auto& info = merged["info"];
  std::vector<ordered_json> images;
  // Points at the names inside `inputs`, which outlive the map. A name listed twice within a
  // single input stops the merge as well.
  std::map<std::string, const std::string*> owner;  // image file -> the input that holds it
  for (const auto& input : inputs) {
    const auto& doc = input.document;
    if (!same_value(detector_of(doc), detector_of(first.document))) {
      return util::fail("Cannot merge " + first.name + " and " + input.name +
                        ": they were made by different detectors (" +
                        detector_of(first.document).dump() + " and " + detector_of(doc).dump() +
                        ")");
    }
    if (!same_value(doc["detection_categories"], first.document["detection_categories"])) {
      return util::fail("Cannot merge " + first.name + " and " + input.name +
                        ": their detection categories differ");
    }
    // Starting from the first input's time, only a later text replaces it: "2024-05-01 10:30:00"
    // wins over "2024-05-01 09:00:00". Inputs without a time text change nothing.
    const auto& time = member_or_null(doc["info"], "detection_completion_time");
    // "YYYY-MM-DD HH:MM:SS" texts sort as the times they name.
    if (time.is_string() && (!info.contains("detection_completion_time") ||
                             !info["detection_completion_time"].is_string() ||
                             time.get_ref<const std::string&>() >
                                 info["detection_completion_time"].get_ref<const std::string&>())) {
      info["detection_completion_time"] = time;
    }
    for (const auto& image : doc["images"]) {
      const auto& file = image["file"].get_ref<const std::string&>();
      const auto [at, fresh] = owner.emplace(file, &input.name);
      if (!fresh) {
        return util::fail("Cannot merge: the image " + util::to_valid_utf8(file) + " is in both " +
                          *at->second + " and " + input.name +
                          " (give each run its own --md-path-prefix)");
      }
      images.push_back(image);
    }
  }
  // Byte order puts "B.jpg" before "a.jpg".
  std::stable_sort(images.begin(), images.end(), [](const ordered_json& a, const ordered_json& b) {
    return a["file"].get_ref<const std::string&>() < b["file"].get_ref<const std::string&>();
  });
  merged["images"] = std::move(images);
  return merged;
}

}  // namespace veldari::exports
