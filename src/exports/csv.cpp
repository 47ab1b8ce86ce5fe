#include "exports/csv.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "exports/number_format.hpp"
#include "exports/text_out.hpp"
#include "util/atomic_file.hpp"

namespace veldari::exports {
namespace {

constexpr std::string_view header =
    "file,error,image_width,image_height,x,y,width,height,category,confidence\n";
constexpr std::string_view marks_header =
    "file,error,image_width,image_height,x,y,width,height,category,confidence,checked,manual\n";
// The longest marks a row ends in: ",false,false".
constexpr std::size_t max_marks_chars = 12;

// Longest tail of a row after the image's fields: four integers, a label, a float and the
// separators.
constexpr std::size_t max_tail_chars = 4 * 11 + 8 + max_float_chars + 2;

bool needs_quotes(std::string_view text) {
  for (const char c : text) {
    if (c == ',' || c == '"' || c == '\n' || c == '\r') return true;
  }
  return false;
}

// A field as the file holds it: quoted only when it contains a separator, a quote or a line
// break, with quotes inside doubled. Needs room for 2 * size + 2 bytes.
char* write_field(char* p, std::string_view text) {
  if (!needs_quotes(text)) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
  }
  *p++ = '"';
  for (const char c : text) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  return p;
}

char* write_opt(char* p, const std::optional<std::uint32_t>& value) {
  if (value) p = write_uint(p, *value);
  *p++ = ',';
  return p;
}

// The label of a detection's category; none for a class without one (also guards the wrap of
// class_index + 1 at the top of the range, which would otherwise read as "Empty").
std::optional<std::string_view> detection_label(std::uint32_t class_index) {
  if (class_index >= structures::LABELLED_CLASS_COUNT) return std::nullopt;
  return structures::category_label(structures::category_id(class_index));
}

// Labels hold no character that needs quoting and are a few bytes long: a plain loop.
char* write_label(char* p, const std::optional<std::string_view>& label) {
  if (label) {
    for (const char c : *label) *p++ = c;
  }
  *p++ = ',';
  return p;
}

// The first four fields of a row (file, error, image width and height) with their commas. They
// are the same for every row of an image, so they are checked for quoting and formatted once
// per image rather than once per row. The text is kept padded to whole 16-byte blocks, so that
// a row copies it in fixed-size pieces instead of through a library call.
class RowPrefix {
 public:
  void set(std::string_view file, const std::optional<std::string_view>& error,
           const std::optional<std::uint32_t>& image_width,
           const std::optional<std::uint32_t>& image_height) {
    // The worst case: every character a quote to double, both fields quoted, two ten-digit
    // numbers, the commas and the padding.
    const std::size_t room = 2 * file.size() + (error ? 2 * error->size() : 0) + 32 + block;
    if (buffer_.size() < room) buffer_.resize(room);
    char* const start = buffer_.data();
    char* p = write_field(start, file);
    *p++ = ',';
    if (error) p = write_field(p, *error);
    *p++ = ',';
    p = write_opt(p, image_width);
    p = write_opt(p, image_height);
    size_ = static_cast<std::size_t>(p - start);
    padded_ = (size_ + block - 1) / block * block;
    std::memset(p, 0, padded_ - size_);
  }
  void set(const VeldariCSVDetection& row) {
    set(row.file, row.error, row.image_width, row.image_height);
  }

  // Writes the prefix into the file's buffer and returns room for `tail` more bytes after it
  // (tail <= max_tail_chars + max_marks_chars); finish with commit_space.
  char* write(util::AtomicFile& out, std::size_t tail) {
    if (padded_ + tail > util::AtomicFile::min_buffer_size) {  // a very long file name
      out.write(std::string_view(buffer_.data(), size_));
      return out.reserve(tail);
    }
    char* p = out.reserve(padded_ + tail);
    for (std::size_t i = 0; i < padded_; i += block) std::memcpy(p + i, buffer_.data() + i, block);
    return p + size_;
  }

 private:
  static constexpr std::size_t block = 16;
  std::vector<char> buffer_;
  std::size_t size_ = 0;
  std::size_t padded_ = 0;
};

// The fields of a row after its prefix.
char* write_row_tail(char* p, const VeldariCSVDetection& row) {
  p = write_opt(p, row.x);
  p = write_opt(p, row.y);
  p = write_opt(p, row.width);
  p = write_opt(p, row.height);
  p = write_label(p, row.category);
  if (row.confidence) p = write_float(p, *row.confidence);
  *p++ = '\n';
  return p;
}

// The same fields for a detection of an image with a known size, as new_detection gives them,
// written without building the row first: this is the one path that runs for nearly every row.
char* write_detection_tail(char* p, std::uint32_t image_width, std::uint32_t image_height,
                           const structures::VeldariDetection& d) {
  p = write_uint(p, pixel_value(d.x, image_width));
  *p++ = ',';
  p = write_uint(p, pixel_value(d.y, image_height));
  *p++ = ',';
  p = write_uint(p, pixel_value(d.width, image_width));
  *p++ = ',';
  p = write_uint(p, pixel_value(d.height, image_height));
  *p++ = ',';
  p = write_label(p, detection_label(d.class_index));
  p = write_float(p, d.confidence);
  *p++ = '\n';
  return p;
}

// A row's marks of checked results, over the line feed that `end` follows.
struct RowMarks {
  bool checked = false;
  std::optional<bool> manual;  // none: a row without a detection
};

char* write_marks(char* end, const std::optional<RowMarks>& marks) {
  if (!marks) return end;
  char* p = end - 1;
  const auto flag = [&p](bool value) {
    const std::string_view text = value ? ",true" : ",false";
    std::memcpy(p, text.data(), text.size());
    p += text.size();
  };
  flag(marks->checked);
  if (marks->manual) {
    flag(*marks->manual);
  } else {
    *p++ = ',';
  }
  *p++ = '\n';
  return p;
}

void write_row(util::AtomicFile& out, RowPrefix& prefix, const VeldariCSVDetection& row,
               const std::optional<RowMarks>& marks) {
  prefix.set(row);
  char* p = prefix.write(out, max_tail_chars + max_marks_chars);
  out.commit_space(write_marks(write_row_tail(p, row), marks));
}

}  // namespace

std::string csv_field(std::string_view text) {
  std::string out(2 * text.size() + 2, '\0');
  out.resize(static_cast<std::size_t>(write_field(out.data(), text) - out.data()));
  return out;
}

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
                              const std::filesystem::path& output_path, const ReviewMarks* marks) {
  auto file = util::AtomicFile::create(output_path);
  if (!file) return std::unexpected(file.error());
  util::AtomicFile& out = *file;

  if (!list.empty()) out.write(marks ? marks_header : header);
  std::string file_scratch;
  std::string error_scratch;
  RowPrefix prefix;
  for (std::size_t r = 0; r < list.size(); ++r) {
    const auto& record = list[r];
    const bool checked = marks && r < marks->checked.size() && marks->checked[r];
    // The marks of the record's row without a detection, and of its detection `d`.
    const auto row_marks = [&](std::optional<std::size_t> d) -> std::optional<RowMarks> {
      if (!marks) return std::nullopt;
      if (!d) return RowMarks{checked, std::nullopt};
      const bool manual =
          r < marks->manual.size() && *d < marks->manual[r].size() && marks->manual[r][*d];
      return RowMarks{checked, manual};
    };
    const std::string_view path = detail::valid_utf8(record.file, file_scratch);
    if (record.error) {
      write_row(
          out, prefix,
          VeldariCSVDetection::new_error(path, detail::valid_utf8(*record.error, error_scratch)),
          row_marks(std::nullopt));
    } else if (record.detections.empty()) {
      write_row(out, prefix, VeldariCSVDetection::new_empty(path), row_marks(std::nullopt));
    } else if (record.image_width && record.image_height) {
      const std::uint32_t width = *record.image_width;
      const std::uint32_t height = *record.image_height;
      // Every row of the image starts with the same fields: set them up once.
      prefix.set(path, std::nullopt, width, height);
      for (std::size_t d = 0; d < record.detections.size(); ++d) {
        char* p = prefix.write(out, max_tail_chars + max_marks_chars);
        p = write_detection_tail(p, width, height, record.detections[d]);
        out.commit_space(write_marks(p, row_marks(d)));
      }
    } else {
      // Detections without an image size: no pixel values can be given, the rest still can.
      for (std::size_t d = 0; d < record.detections.size(); ++d) {
        VeldariCSVDetection row;
        row.file = path;
        row.category = detection_label(record.detections[d].class_index);
        row.confidence = record.detections[d].confidence;
        write_row(out, prefix, row, row_marks(d));
      }
    }
    if (!out.ok()) break;
  }
  return out.commit();
}

}  // namespace veldari::exports
