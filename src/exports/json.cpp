#include "exports/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "exports/number_format.hpp"
#include "exports/text_out.hpp"
#include "util/atomic_file.hpp"
#include "util/json_escape.hpp"

namespace veldari::exports {
namespace {

// Writes the pretty-printed layout: two spaces per level, `"key": value`, one member or element
// per line, commas at line ends, no line feed after the closing brace.
class JsonOut {
 public:
  explicit JsonOut(util::AtomicFile& out) : out_(out) {}

  void indent(int level) {
    char* p = out_.reserve(static_cast<std::size_t>(2 * level) + 1);
    p[0] = '\n';
    std::memset(p + 1, ' ', static_cast<std::size_t>(2 * level));
    out_.commit_space(p + 1 + 2 * level);
  }
  // A member's line up to its value: line feed, indentation, "key": .
  void key(int level, std::string_view name) {
    const auto spaces = static_cast<std::size_t>(2 * level);
    char* p = out_.reserve(spaces + name.size() + 5);  // keys are short literals
    *p++ = '\n';
    std::memset(p, ' ', spaces);
    p += spaces;
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    std::memcpy(p, "\": ", 3);
    out_.commit_space(p + 3);
  }
  void raw(std::string_view text) { out_.write(text); }
  util::AtomicFile& file() { return out_; }
  void put(char c) { out_.put(c); }

  // A string with its quotes, in pieces small enough that even if every byte needs a six-byte
  // escape the piece fits in the room the buffer can give at once. Escaping goes byte by byte,
  // so a piece may end anywhere, also inside a multi-byte character.
  void string(std::string_view text) {
    out_.put('"');
    while (!text.empty()) {
      const std::size_t n = std::min<std::size_t>(text.size(), piece);
      char* p = out_.reserve(util::JSON_ESCAPE_MAX_GROWTH * n);
      out_.commit_space(util::json_escape(p, text.substr(0, n)));
      text.remove_prefix(n);
    }
    out_.put('"');
  }

  void number(std::uint64_t value) {
    char* p = out_.reserve(20);
    out_.commit_space(write_uint(p, value));
  }
  void number(float value) {
    if (!std::isfinite(value)) {
      out_.write("null");
      return;
    }
    char* p = out_.reserve(max_float_chars);
    out_.commit_space(write_float(p, value));
  }
  void optional(const std::optional<std::uint32_t>& value) {
    if (value) {
      number(std::uint64_t{*value});
    } else {
      out_.write("null");
    }
  }

 private:
  static constexpr std::size_t piece = util::AtomicFile::min_buffer_size / 6;
  util::AtomicFile& out_;
};

char* put_text(char* p, std::string_view text) {
  std::memcpy(p, text.data(), text.size());
  return p + text.size();
}

char* put_float(char* p, float value) {
  return std::isfinite(value) ? write_float(p, value) : put_text(p, "null");
}

// A detection is a fixed frame around six numbers, so it is written in one piece: the box as
// stored (fractions, not pixels) and the category id; `manual` (checked results) adds its field.
void write_detection(util::AtomicFile& out, const structures::VeldariDetection& d,
                     std::optional<bool> manual) {
  char* p = out.reserve(6 * max_float_chars + 200);
  p = put_text(p, "\n        {\n          \"x\": ");
  p = put_float(p, d.x);
  p = put_text(p, ",\n          \"y\": ");
  p = put_float(p, d.y);
  p = put_text(p, ",\n          \"width\": ");
  p = put_float(p, d.width);
  p = put_text(p, ",\n          \"height\": ");
  p = put_float(p, d.height);
  p = put_text(p, ",\n          \"category\": ");
  // Widened before adding one so that no class index wraps round to 0 ("Empty").
  p = write_uint(p, std::uint64_t{d.class_index} + 1);
  p = put_text(p, ",\n          \"confidence\": ");
  p = put_float(p, d.confidence);
  if (manual)
    p = put_text(p, *manual ? ",\n          \"manual\": true" : ",\n          \"manual\": false");
  p = put_text(p, "\n        }");
  out.commit_space(p);
}

// `marks` and `r` give the record's marks of checked results, when there are marks.
void write_image(JsonOut& j, const structures::VeldariImageDetections& record, std::string& scratch,
                 const ReviewMarks* marks, std::size_t r) {
  j.indent(2);
  j.put('{');
  j.key(3, "file");
  j.string(detail::valid_utf8(record.file, scratch));
  j.put(',');
  if (record.error) {
    j.key(3, "error");
    j.string(detail::valid_utf8(*record.error, scratch));
    j.put(',');
  }
  j.key(3, "image_width");
  j.optional(record.image_width);
  j.put(',');
  j.key(3, "image_height");
  j.optional(record.image_height);
  j.put(',');
  if (marks) {
    j.key(3, "checked");
    j.raw(r < marks->checked.size() && marks->checked[r] ? "true" : "false");
    j.put(',');
  }
  j.key(3, "detections");
  if (record.detections.empty()) {
    j.raw("[]");
  } else {
    j.put('[');
    bool first = true;
    for (std::size_t d = 0; d < record.detections.size(); ++d) {
      if (!first) j.put(',');
      first = false;
      std::optional<bool> manual;
      if (marks)
        manual = r < marks->manual.size() && d < marks->manual[r].size() && marks->manual[r][d];
      write_detection(j.file(), record.detections[d], manual);
    }
    j.indent(3);
    j.put(']');
  }
  j.indent(2);
  j.put('}');
}

}  // namespace

std::vector<VeldariJSONCategory> json_categories() {
  std::vector<VeldariJSONCategory> out;
  for (std::size_t id = 0; id < structures::CATEGORY_LABELS.size(); ++id) {
    out.push_back({structures::CATEGORY_LABELS[id], id});
  }
  return out;
}

util::Result<void> export_json(std::vector<structures::VeldariImageDetections> list,
                               const std::filesystem::path& output_path, const ReviewMarks* marks) {
  auto file = util::AtomicFile::create(output_path);
  if (!file) return std::unexpected(file.error());
  JsonOut j(*file);

  j.put('{');
  j.key(1, "images");
  if (list.empty()) {
    j.raw("[]");
  } else {
    j.put('[');
    std::string scratch;
    bool first = true;
    for (std::size_t r = 0; r < list.size(); ++r) {
      if (!first) j.put(',');
      first = false;
      write_image(j, list[r], scratch, marks, r);
      if (!file->ok()) break;
    }
    j.indent(1);
    j.put(']');
  }
  j.put(',');
  j.key(1, "categories");
  j.put('[');
  bool first = true;
  for (const auto& category : json_categories()) {
    if (!first) j.put(',');
    first = false;
    j.indent(2);
    j.put('{');
    j.key(3, "name");
    j.string(category.name);
    j.put(',');
    j.key(3, "id");
    j.number(category.id);
    j.indent(2);
    j.put('}');
  }
  j.indent(1);
  j.put(']');
  j.indent(0);
  j.put('}');
  return file->commit();
}

}  // namespace veldari::exports
