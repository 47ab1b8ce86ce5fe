#include "exports/md_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>

#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace veldari::exports {
namespace {

// A stored 32-bit value as the double with the same shortest decimal text, so that the
// document shows 0.2 for 0.2f rather than 0.20000000298023224, and a reader that parses the
// text as a float gets the stored float back. Non-finite values (never produced by the
// detector) become 0, as JSON has no way to write them.
double as_written(float value) {
  if (!std::isfinite(value)) return 0.0;
  char text[32];
  const auto printed = std::to_chars(text, text + sizeof text, value);
  double result = 0.0;
  std::from_chars(text, printed.ptr, result);
  return result;
}

// Fractions of the image, each in [0, 1], with the box cut at the image's right and bottom
// edges: the detector clamps each value on its own, so x + width may pass 1, which the
// format's readers take as a box reaching outside the picture.
nlohmann::ordered_json md_bbox(const structures::VeldariDetection& d) {
  const auto unit = [](float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; };
  const float x = unit(d.x);
  const float y = unit(d.y);
  const float width = std::min(unit(d.width), 1.0f - x);
  const float height = std::min(unit(d.height), 1.0f - y);
  return nlohmann::ordered_json::array(
      {as_written(x), as_written(y), as_written(width), as_written(height)});
}

nlohmann::ordered_json md_image(const structures::VeldariImageDetections& record) {
  nlohmann::ordered_json image;
  image["file"] = util::to_valid_utf8(record.file);
  if (record.error) {
    // A failed image carries the reason and no detections key: an empty list would read as
    // "processed, nothing found".
    image["failure"] = util::to_valid_utf8(*record.error);
    return image;
  }
  auto detections = nlohmann::ordered_json::array();
  for (const auto& d : record.detections) {
    nlohmann::ordered_json detection;
    detection["category"] = std::to_string(structures::category_id(d.class_index));
    detection["conf"] = as_written(d.confidence);
    detection["bbox"] = md_bbox(d);
    detections.push_back(std::move(detection));
  }
  image["detections"] = std::move(detections);
  return image;
}

}  // namespace

std::string md_time_text(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

std::string md_version_of(std::string_view name) {
  // md_v<digits>[letter](.<digits>)* followed by the end or one of - _ . and anything.
  constexpr std::string_view prefix = "md_";
  const auto digit = [&](std::size_t i) {
    return i < name.size() && name[i] >= '0' && name[i] <= '9';
  };
  const std::string_view fallback = "v5a.0.0";
  if (!name.starts_with(prefix) || name.size() < 5 || name[3] != 'v' || !digit(4)) {
    return std::string(fallback);
  }
  std::size_t i = 4;
  while (digit(i)) ++i;
  if (i < name.size() && name[i] >= 'a' && name[i] <= 'z') ++i;
  while (i + 1 < name.size() && name[i] == '.' && digit(i + 1)) {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < name.size() && name[i] != '-' && name[i] != '_' && name[i] != '.') {
    return std::string(fallback);
  }
  return std::string(name.substr(prefix.size(), i - prefix.size()));
}

nlohmann::ordered_json md_document(const std::vector<structures::VeldariImageDetections>& list,
                                   const MdRunInfo& info) {
  nlohmann::ordered_json doc;
  auto& head = doc["info"];
  head["format_version"] = MD_FORMAT_VERSION;
  head["detector"] = util::to_valid_utf8(info.detector);
  head["detection_completion_time"] = info.completion_time;
  auto& meta = head["detector_metadata"];
  meta["megadetector_version"] = md_version_of(info.detector);
  meta["typical_detection_threshold"] = MD_TYPICAL_THRESHOLD;
  meta["conservative_detection_threshold"] = MD_CONSERVATIVE_THRESHOLD;
  meta["image_size"] = info.image_size;

  // The format's category ids are the detection category ids of this application's records;
  // its names are the lower-case ones its readers look for.
  doc["detection_categories"] = {{"1", "animal"}, {"2", "person"}, {"3", "vehicle"}};

  auto images = nlohmann::ordered_json::array();
  for (const auto& record : list) images.push_back(md_image(record));
  doc["images"] = std::move(images);
  return doc;
}

util::Result<void> export_md_json(const std::vector<structures::VeldariImageDetections>& list,
                                  const MdRunInfo& info, const std::filesystem::path& output_path) {
  std::string text;
  try {
    text = md_document(list, info).dump(1);
  } catch (const std::exception& e) {
    return util::fail("Cannot write " + output_path.string() + ": " + e.what());
  }
  text.push_back('\n');
  return util::write_file_atomic(output_path, text);
}

}  // namespace veldari::exports
