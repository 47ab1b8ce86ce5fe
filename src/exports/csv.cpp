#include "exports/csv.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "exports/number_format.hpp"
#include "exports/text_out.hpp"
#include "util/atomic_file.hpp"

namespace veldari::exports {
namespace {

constexpr std::string_view header =
    "file,error,image_width,image_height,x,y,width,height,category,confidence\n";

// Longest numeric tail of a row: six integers, a label, a float and the separators.
constexpr std::size_t max_tail_chars = 6 * 11 + 8 + max_float_chars + 2;

bool needs_quotes(std::string_view text) {
  for (const char c : text) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// A field as the file holds it: quoted only when it contains a separator, a quote or a line
// break, with quotes inside doubled.
void append_field(std::string& out, std::string_view text) {
  if (!needs_quotes(text)) {
    out.append(text);
    return;
  }
  out.push_back('"');
  for (const char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

char* write_opt(char* p, const std::optional<std::uint32_t>& value) {
  if (value) p = write_uint(p, *value);
  *p++ = ',';
  return p;
}

// One row; `file_field` is the row's file already in field form (shared by the rows of an
// image), `scratch` takes the error field.
void write_row(util::AtomicFile& out, std::string_view file_field, const VeldariCSVDetection& row,
               std::string& scratch) {
  out.write(file_field);
  out.put(',');
  if (row.error) {
    scratch.clear();
    append_field(scratch, *row.error);
    out.write(scratch);
  }
  out.put(',');
  char* p = out.reserve(max_tail_chars);
  p = write_opt(p, row.image_width);
  p = write_opt(p, row.image_height);
  p = write_opt(p, row.x);
  p = write_opt(p, row.y);
  p = write_opt(p, row.width);
  p = write_opt(p, row.height);
  if (row.category) {  // labels hold no character that needs quoting
    row.category->copy(p, row.category->size());
    p += row.category->size();
  }
  *p++ = ',';
  if (row.confidence) p = write_float(p, *row.confidence);
  *p++ = '\n';
  out.commit_space(p);
}

// The label of a detection's category; none for a class without one (also guards the wrap of
// class_index + 1 at the top of the range, which would otherwise read as "Empty").
std::optional<std::string_view> detection_label(std::uint32_t class_index) {
  if (class_index >= structures::LABELLED_CLASS_COUNT) return std::nullopt;
  return structures::category_label(structures::category_id(class_index));
}

}  // namespace

std::uint32_t pixel_value(float fraction, std::uint32_t size) {
  const float product = fraction * static_cast<float>(size);
  if (!(product > 0.0f)) return 0;  // negative, zero or NaN
  // 4294967296 is the first float beyond the range; every float below it fits.
  if (product >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(product);
}

VeldariCSVDetection VeldariCSVDetection::new_error(std::string_view file, std::string_view error) {
  VeldariCSVDetection row;
  row.file = file;
  row.error = error;
  return row;
}

VeldariCSVDetection VeldariCSVDetection::new_empty(std::string_view file) {
  VeldariCSVDetection row;
  row.file = file;
  row.category = structures::CATEGORY_LABELS[0];
  return row;
}

VeldariCSVDetection VeldariCSVDetection::new_detection(
    std::string_view file, std::uint32_t image_width, std::uint32_t image_height,
    const structures::VeldariDetection& detection) {
  VeldariCSVDetection row;
  row.file = file;
  row.image_width = image_width;
  row.image_height = image_height;
  row.x = pixel_value(detection.x, image_width);
  row.y = pixel_value(detection.y, image_height);
  row.width = pixel_value(detection.width, image_width);
  row.height = pixel_value(detection.height, image_height);
  row.category = detection_label(detection.class_index);
  row.confidence = detection.confidence;
  return row;
}

util::Result<void> export_csv(std::vector<structures::VeldariImageDetections> list,
                              const std::filesystem::path& output_path) {
  auto file = util::AtomicFile::create(output_path);
  if (!file) return std::unexpected(file.error());
  util::AtomicFile& out = *file;

  if (!list.empty()) out.write(header);
  std::string file_scratch;
  std::string error_scratch;
  std::string file_field;
  std::string field_scratch;
  for (const auto& record : list) {
    const std::string_view path = detail::valid_utf8(record.file, file_scratch);
    file_field.clear();
    append_field(file_field, path);
    auto write = [&](const VeldariCSVDetection& row) {
      write_row(out, file_field, row, field_scratch);
    };
    if (record.error) {
      write(VeldariCSVDetection::new_error(path, detail::valid_utf8(*record.error, error_scratch)));
    } else if (record.detections.empty()) {
      write(VeldariCSVDetection::new_empty(path));
    } else if (record.image_width && record.image_height) {
      for (const auto& detection : record.detections) {
        write(VeldariCSVDetection::new_detection(path, *record.image_width, *record.image_height,
                                                 detection));
      }
    } else {
      // Detections without an image size: no pixel values can be given, the rest still can.
      for (const auto& detection : record.detections) {
        VeldariCSVDetection row;
        row.file = path;
        row.category = detection_label(detection.class_index);
        row.confidence = detection.confidence;
        write(row);
      }
    }
    if (!out.ok()) break;
  }
  return out.commit();
}

}  // namespace veldari::exports
