#include "exports/md_json.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>

#include "exports/export_list.hpp"
#include "exports/number_format.hpp"
#include "exports/photo_time.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"

namespace veldari::exports {
namespace {

using nlohmann::ordered_json;

// Fractions of the image, each in [0, 1], with the box cut at the image's right and bottom
// edges: the detector clamps each value on its own, so x + width may pass 1, which the
// format's readers take as a box reaching outside the picture. Rounded after the cut, so a
// rounded box may end at 1.0001 at most through rounding alone.
ordered_json md_bbox(const structures::VeldariDetection& d) {
  const auto unit = [](float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; };
  const float x = unit(d.x);
  const float y = unit(d.y);
  const float width = std::min(unit(d.width), 1.0f - x);
  const float height = std::min(unit(d.height), 1.0f - y);
  return ordered_json::array(
      {round_decimal(x, MD_BBOX_DECIMALS), round_decimal(y, MD_BBOX_DECIMALS),
       round_decimal(width, MD_BBOX_DECIMALS), round_decimal(height, MD_BBOX_DECIMALS)});
}

// `record` has its export name in `file`; `source` is the path the run stored.
ordered_json md_image(const structures::VeldariImageDetections& record, const std::string& source,
                      std::string name, const MdOptions& options, const std::vector<bool>* manual) {
  ordered_json image;
  image["file"] = std::move(name);
  if (options.image_size && !record.error && record.image_width && record.image_height) {
    image["width"] = *record.image_width;
    image["height"] = *record.image_height;
  }
  if (options.image_timestamp) {
    // null for an image without a capture time, as the batch tool writes it: every image has
    // the key its readers look up.
    if (auto when = photo_date_time(source)) {
      image["datetime"] = *when;
    } else {
      image["datetime"] = nullptr;
    }
  }
  if (record.error) {
    // A failed image has `detections` null: an empty list would read as "processed, nothing
    // found", and some readers look the key up on every image.
    image["failure"] = record.failure_kind == structures::FailureKind::image_access
                           ? MD_IMAGE_ACCESS_FAILURE
                           : MD_INFERENCE_FAILURE;
    image["failure_detail"] = util::to_valid_utf8(*record.error);
    image["detections"] = nullptr;
    return image;
  }
  auto detections = ordered_json::array();
  for (std::size_t i = 0; i < record.detections.size(); ++i) {
    const auto& d = record.detections[i];
    ordered_json detection;
    detection["category"] = std::to_string(structures::category_id(d.class_index));
    detection["conf"] = round_decimal(d.confidence, MD_CONFIDENCE_DECIMALS);
    detection["bbox"] = md_bbox(d);
    if (manual && i < manual->size() && (*manual)[i]) detection["manual"] = true;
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

MdDetectorMetadata md_detector_metadata(std::string_view name) {
  if (name.starts_with("md_v5a")) return {"v5a.0.0", 0.2, 0.05};
  if (name.starts_with("md_v5b")) return {"v5b.0.0", 0.2, 0.05};
  return {"unknown", 0.2, 0.1};
}

ordered_json md_document(const std::vector<structures::VeldariImageDetections>& results,
                         std::string_view folder, const MdRunInfo& info, const MdOptions& options) {
  ordered_json doc;
  auto& head = doc["info"];
  head["format_version"] = MD_FORMAT_VERSION;
  head["detector"] = util::to_valid_utf8(info.detector);
  head["detection_completion_time"] = info.completion_time;
  const MdDetectorMetadata metadata = md_detector_metadata(info.detector);
  auto& meta = head["detector_metadata"];
  meta["megadetector_version"] = metadata.version;
  meta["typical_detection_threshold"] = metadata.typical_threshold;
  meta["conservative_detection_threshold"] = metadata.conservative_threshold;
  meta["image_size"] = info.image_size;
  meta["scoring"] = info.scoring;
  meta["engine"] = info.engine;

  // The format's category ids are the detection category ids of this application's records;
  // its names are the lower-case ones its readers look for.
  doc["detection_categories"] = {{"1", "animal"}, {"2", "person"}, {"3", "vehicle"}};

  const auto list = make_export_list(results, folder);
  // Names that are not UTF-8 are written repaired; those that would then read like another
  // image's name are written with their bytes shown, so that no two images share a `file`.
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& record : list) names.push_back(options.path_prefix + record.file);
  std::vector<bool> shown(list.size(), false);
  for (const auto& group : util::repair_collisions(names)) {
    for (const std::size_t i : group) shown[i] = true;
  }
  std::vector<ordered_json> images;
  images.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* manual =
        options.marks && i < options.marks->manual.size() ? &options.marks->manual[i] : nullptr;
    std::string name =
        shown[i] ? util::utf8_showing_bytes(names[i]) : util::to_valid_utf8(names[i]);
    images.push_back(md_image(list[i], results[i].file, std::move(name), options, manual));
  }
  // Byte order of the names (std::string compares as unsigned bytes); equal names keep their
  // run order.
  std::stable_sort(images.begin(), images.end(), [](const ordered_json& a, const ordered_json& b) {
    return a["file"].get_ref<const std::string&>() < b["file"].get_ref<const std::string&>();
  });
  doc["images"] = std::move(images);
  return doc;
}

std::string md_text(const ordered_json& document) {
  std::string text = document.dump(1, ' ', /*ensure_ascii=*/true);
  text.push_back('\n');
  return text;
}

util::Result<void> export_md_json(const std::vector<structures::VeldariImageDetections>& results,
                                  std::string_view folder, const MdRunInfo& info,
                                  const MdOptions& options,
                                  const std::filesystem::path& output_path) {
  std::string text;
  try {
    text = md_text(md_document(results, folder, info, options));
  } catch (const std::exception& e) {
    return util::fail("Cannot write " + output_path.string() + ": " + e.what());
  }
  return util::write_file_atomic(output_path, text);
}

}  // namespace veldari::exports
