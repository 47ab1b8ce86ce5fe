#pragma once
// Reading MegaDetector batch files, this tool's or any other writer's: the file's document, its
// shape, and its images as records to review (Open Results) or to correct (apply-checks).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports/md_merge.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::exports {

// The file's document, named by its path; fails when it cannot be read or is not JSON (the
// reason names the file). Its shape is not checked here (md_shape_problem).
util::Result<MdInput> read_md_file(const std::filesystem::path& file);

// Why `doc` is not a batch document, if it is not one: it needs `info`, `detection_categories`
// and an `images` list whose every entry has a `file` text.
std::optional<std::string> md_shape_problem(const nlohmann::ordered_json& doc);

// Which of this application's classes each of a document's detection category ids stands for,
// by the category's name: "animal", "person" (or "human") and "vehicle", in any letter case.
// Detections of any other category are no detection of this application's: the format says to
// treat them as none. They are passed over, and the positions that checks name (`source`)
// count only the others, in the file's order.
class MdCategories {
 public:
  explicit MdCategories(const nlohmann::ordered_json& detection_categories);
  // The class of `detection` (its "category" id), or none.
  std::optional<std::uint32_t> class_of(const nlohmann::ordered_json& detection) const;
  // The id this file gives the class (the first one of that name), or the usual one ("1", "2",
  // "3") when it has none.
  std::string id_of(std::uint32_t class_index) const;

 private:
  std::vector<std::pair<std::string, std::uint32_t>> ids_;
};

// A detection of the file as this application's, or none: another category, or no usable
// `conf` (a number) and `bbox` (four numbers). The box is kept within the picture.
std::optional<structures::VeldariDetection> md_detection(const nlohmann::ordered_json& detection,
                                                         const MdCategories& categories);

// A batch file's images as records.
struct MdRecords {
  // `file` is the image's path: the file's text with "\" read as "/", below `folder` unless it
  // is absolute. Failed images keep their failure text (and kind); detections that md_detection
  // does not take are left out.
  std::vector<structures::VeldariImageDetections> records;
  // The file's own `file` text of each record, which its checks are kept under.
  std::vector<std::string> names;
  // Each image's `datetime`, when the file gives one.
  std::vector<std::optional<std::string>> datetimes;
  // The lowest confidence of any detection (0 without detections): no box below it exists.
  float lowest_confidence = 0.0f;
  // The detector's recommended threshold (`detector_metadata.typical_detection_threshold`).
  std::optional<double> typical_threshold;
};

// Fails, naming `name`, when `doc` is not a batch document.
util::Result<MdRecords> md_records(const MdInput& input, const std::filesystem::path& folder);

}  // namespace veldari::exports
