/*
 * Turns a batch file into a parsed document, and a document into records of this application.
 * Parsing and shape checking are separate steps: md_records runs the shape check itself before it
 * indexes the document, then maps category ids to classes once and passes every detection of the
 * images that did not fail through that map. Optional members are looked up so that an absent one
 * reads as null and fails the type test that follows.
 */
#include "exports/md_read.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>

#include "exports/md_json.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace veldari::exports {

using nlohmann::ordered_json;

namespace {

// find on a value that is not an object also ends without a match, so lookups can be nested: a
// missing outer member gives null, and so does any member of it.
const ordered_json& member_or_null(const ordered_json& object, const char* key) {
  static const ordered_json null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// of non-ASCII names can be as plain char.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<std::uint32_t> class_of_name(const std::string& name) {
  const std::string n = lower(name);
  if (n == "animal") return 0;
  if (n == "person" || n == "human") return 1;
  if (n == "vehicle") return 2;
  return std::nullopt;
}

// Clamping before the cast keeps huge doubles within float range. NaN would pass through
// std::clamp unchanged, so callers test for finite values first.
float unit(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

}  // namespace

util::Result<MdInput> read_md_file(const std::filesystem::path& file) {
  const std::string name = util::to_valid_utf8(util::path_text(file));
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail("Cannot read " + name + ": " + util::os_reason(errno));
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return util::fail("Cannot read " + name + ": " + util::os_reason(errno));
  MdInput input{name, {}};
  // The parser reports bad input by throwing, an empty file included; here that becomes a failed
  // result like the others.
  try {
    input.document = ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return util::fail(name + " is not a MegaDetector batch file: " + e.what());
  }
  return input;
}

// Returns the first problem found. An empty `images` list passes, and the contents of `detections`
// are not looked at, so md_records has to cope with any value there.
std::optional<std::string> md_shape_problem(const ordered_json& doc) {
  if (!doc.is_object()) return "not a JSON object";
  if (!member_or_null(doc, "info").is_object()) return "no info object";
  if (!member_or_null(doc, "detection_categories").is_object()) {
    return "no detection_categories object";
  }
  const auto& images = member_or_null(doc, "images");
  if (!images.is_array()) return "no images list";
  for (const auto& image : images) {
    if (!image.is_object() || !member_or_null(image, "file").is_string()) {
      return "an image without a file name";
    }
  }
  return std::nullopt;
}

MdCategories::MdCategories(const ordered_json& detection_categories) {
  if (!detection_categories.is_object()) return;
  // Ids with other names are left out, which later makes class_of return none for them. With
  // {"1":"Animal","2":"human","4":"dog"} the list becomes ("1", 0), ("2", 1). Two ids may share a
  // class, as "person" and "human" would.
  for (const auto& [id, name] : detection_categories.items()) {
    if (!name.is_string()) continue;
    if (const auto c = class_of_name(name.get<std::string>())) ids_.emplace_back(id, *c);
  }
}

std::optional<std::uint32_t> MdCategories::class_of(const ordered_json& detection) const {
  const auto& id = member_or_null(detection, "category");
  // The format writes ids as texts; a number is read as its text.
  const std::string text = id.is_string()            ? id.get<std::string>()
                           : id.is_number_unsigned() ? std::to_string(id.get<std::uint64_t>())
                                                     : std::string();
  for (const auto& [known, c] : ids_) {
    if (known == text) return c;
  }
  return std::nullopt;
}

std::string MdCategories::id_of(std::uint32_t class_index) const {
  for (const auto& [id, c] : ids_) {
    if (c == class_index) return id;
  }
  return std::to_string(structures::category_id(class_index));
}

std::optional<structures::VeldariDetection> md_detection(const ordered_json& detection,
                                                         const MdCategories& categories) {
  if (!detection.is_object()) return std::nullopt;
  const auto c = categories.class_of(detection);
  const auto& conf = member_or_null(detection, "conf");
  const auto& bbox = member_or_null(detection, "bbox");
  // The type tests come first, since the number conversions below throw on other JSON types.
  if (!c || !conf.is_number() || !bbox.is_array() || bbox.size() != 4) return std::nullopt;
  for (const auto& v : bbox) {
    if (!v.is_number() || !std::isfinite(v.get<double>())) return std::nullopt;
  }
  if (!std::isfinite(conf.get<double>())) return std::nullopt;
  structures::VeldariDetection d;
  d.class_index = *c;
  d.confidence = unit(conf.get<double>());
  d.x = unit(bbox[0].get<double>());
  d.y = unit(bbox[1].get<double>());
  // Cut against the already clamped x, so x must be set first: x 0.75 with width 0.5 leaves a
  // width of 0.25.
  d.width = std::min(unit(bbox[2].get<double>()), 1.0f - d.x);
  d.height = std::min(unit(bbox[3].get<double>()), 1.0f - d.y);
  return d;
}

// `records`, `names` and `datetimes` each get exactly one entry per image, in the file's order, so
// one index serves all three. Failed images are kept for the same reason.
util::Result<MdRecords> md_records(const MdInput& input, const std::filesystem::path& folder) {
  const auto& doc = input.document;
  if (auto problem = md_shape_problem(doc)) {
    return util::fail(input.name + " is not a MegaDetector batch file: " + *problem);
  }
  const MdCategories categories(doc["detection_categories"]);
  MdRecords out;
  const auto& typical = member_or_null(member_or_null(doc["info"], "detector_metadata"),
                                       "typical_detection_threshold");
  if (typical.is_number()) out.typical_threshold = typical.get<double>();
  std::optional<float> lowest;
  for (const auto& image : doc["images"]) {
    const std::string name = image["file"].get<std::string>();
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    structures::VeldariImageDetections record;
    // With the folder /data, "a\b.jpg" becomes /data/a/b.jpg, and "/x/b.jpg" stays as it is.
    // `name` keeps the original text.
    record.file = path.starts_with('/') ? path : util::path_text(folder / path);
    const auto& failure = member_or_null(image, "failure");
    const auto& detections = member_or_null(image, "detections");
    // A failure text wins even when a detections list is present. Without either, the image counts
    // as failed rather than as processed and empty.
    if (failure.is_string() || !detections.is_array()) {
      const auto& detail = member_or_null(image, "failure_detail");
      const std::string why = failure.is_string() ? failure.get<std::string>() : "no detections";
      record.error = detail.is_string() ? why + ": " + detail.get<std::string>() : why;
      // Compared with the bare failure text, before any detail is joined to it; every other text,
      // "no detections" included, counts as an inference failure.
      record.failure_kind = why == MD_IMAGE_ACCESS_FAILURE ? structures::FailureKind::image_access
                                                           : structures::FailureKind::inference;
    } else {
      for (const auto& d : detections) {
        if (auto detection = md_detection(d, categories)) {
          // The first accepted detection is compared with itself, so it sets the starting value.
          // Detections that were passed over do not count.
          lowest = std::min(lowest.value_or(detection->confidence), detection->confidence);
          record.detections.push_back(*detection);
        }
      }
      const auto& width = member_or_null(image, "width");
      const auto& height = member_or_null(image, "height");
      // The size is stored only as a pair; if either value is missing, both stay unset.
      if (width.is_number_unsigned() && height.is_number_unsigned()) {
        record.image_width = width.get<std::uint32_t>();
        record.image_height = height.get<std::uint32_t>();
      }
    }
    const auto& datetime = member_or_null(image, "datetime");
    out.datetimes.push_back(datetime.is_string() ? std::optional(datetime.get<std::string>())
                                                 : std::nullopt);
    out.names.push_back(name);
    out.records.push_back(std::move(record));
  }
  out.lowest_confidence = lowest.value_or(0.0f);
  return out;
}

}  // namespace veldari::exports
