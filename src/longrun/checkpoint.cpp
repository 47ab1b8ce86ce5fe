#include "longrun/checkpoint.hpp"

#include <bit>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/json_escape.hpp"
#include "util/utf8.hpp"

namespace veldari::longrun {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* FORMAT_NAME = "veldari-detect checkpoint";
constexpr std::uint64_t FORMAT_VERSION = 1;

std::string shortest(float value) {
  char text[32];
  const auto printed = std::to_chars(text, text + sizeof text, value);
  return std::string(text, printed.ptr);
}

// 64-bit FNV-1a over the records' compact text: the JSON layer alone would accept a record
// whose digits were damaged on disk.
std::string text_checksum(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

}  // namespace

std::string records_checksum(const nlohmann::ordered_json& records) {
  return text_checksum(records.dump());
}

namespace {

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

const ojson& member(const ojson& j, const char* key) {
  if (!j.is_object()) bad("expected an object");
  const auto it = j.find(key);
  if (it == j.end()) bad(std::string("missing \"") + key + "\"");
  return *it;
}

std::uint64_t unsigned_value(const ojson& j, const char* what,
                             std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  if (!j.is_number_unsigned()) bad(std::string(what) + ": expected an unsigned integer");
  const auto v = j.get<std::uint64_t>();
  if (v > max) bad(std::string(what) + ": out of range");
  return v;
}

std::uint32_t u32(const ojson& j, const char* what) {
  return static_cast<std::uint32_t>(
      unsigned_value(j, what, std::numeric_limits<std::uint32_t>::max()));
}

float float_bits(const ojson& j, const char* what) { return std::bit_cast<float>(u32(j, what)); }

ojson bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }

// Texts: valid UTF-8 as a JSON string, anything else as {"hex": "..."} of its bytes.
ojson text_to_json(const std::string& text) {
  if (util::to_valid_utf8(text) == text) return text;
  std::string hex;
  hex.reserve(text.size() * 2);
  static constexpr char digits[] = "0123456789abcdef";
  for (const unsigned char c : text) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return ojson{{"hex", hex}};
}

std::string text_from_json(const ojson& j, const char* what) {
  if (j.is_string()) return j.get<std::string>();
  if (!j.is_object() || j.size() != 1 || !j.contains("hex") || !j["hex"].is_string()) {
    bad(std::string(what) + ": expected a text");
  }
  const auto& hex = j["hex"].get_ref<const std::string&>();
  if (hex.size() % 2 != 0) bad(std::string(what) + ": bad hex text");
  std::string text;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    const auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (r.ec != std::errc{} || r.ptr != hex.data() + i + 2) {
      bad(std::string(what) + ": bad hex text");
    }
    text.push_back(static_cast<char>(value));
  }
  return text;
}

std::string describe(const RunIdentity& id, int field) {
  switch (field) {
    case 0:
      return id.folder;
    case 1:
      return id.model_name + " (" + std::to_string(id.model_size) + " bytes)";
    case 2:
      return shortest(id.threshold);
    default:
      return id.recursive ? "with subfolders" : "without subfolders";
  }
}

ojson record_to_json(const structures::VeldariImageDetections& r) {
  ojson j;
  j = ojson::object();
  j["file"] = text_to_json(r.file);
  if (r.error) j["error"] = text_to_json(*r.error);
  if (r.image_width) j["image_width"] = *r.image_width;
  if (r.image_height) j["image_height"] = *r.image_height;
  auto detections = ojson::array();
  for (const auto& d : r.detections) {
    detections.push_back(ojson::array({bits_of(d.x), bits_of(d.y), bits_of(d.width),
                                       bits_of(d.height), d.class_index, bits_of(d.confidence)}));
  }
  j["detections"] = std::move(detections);
  return j;
}

// Appends text_to_json(text).dump(): the escapes of nlohmann's writer for valid UTF-8, the hex
// form otherwise.
void append_text(std::string& out, const std::string& text) {
  if (util::to_valid_utf8(text) != text) {
    out += text_to_json(text).dump();
    return;
  }
  util::append_json_string(out, text);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto printed = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, printed.ptr);
}

// Appends exactly record_to_json(r).dump(), without building the tree (several times faster,
// which counts when a long run saves a million records every few minutes).
void append_record(std::string& out, const structures::VeldariImageDetections& r) {
  out += "{\"file\":";
  append_text(out, r.file);
  if (r.error) {
    out += ",\"error\":";
    append_text(out, *r.error);
  }
  if (r.image_width) {
    out += ",\"image_width\":";
    append_unsigned(out, *r.image_width);
  }
  if (r.image_height) {
    out += ",\"image_height\":";
    append_unsigned(out, *r.image_height);
  }
  out += ",\"detections\":[";
  for (std::size_t k = 0; k < r.detections.size(); ++k) {
    const auto& d = r.detections[k];
    out += k == 0 ? "[" : ",[";
    for (const std::uint32_t v :
         {std::bit_cast<std::uint32_t>(d.x), std::bit_cast<std::uint32_t>(d.y),
          std::bit_cast<std::uint32_t>(d.width), std::bit_cast<std::uint32_t>(d.height),
          d.class_index, std::bit_cast<std::uint32_t>(d.confidence)}) {
      if (out.back() != '[') out.push_back(',');
      append_unsigned(out, v);
    }
    out.push_back(']');
  }
  out += "]}";
}

structures::VeldariImageDetections record_from_json(const ojson& j) {
  structures::VeldariImageDetections r;
  r.file = text_from_json(member(j, "file"), "file");
  if (j.contains("error")) r.error = text_from_json(j["error"], "error");
  if (j.contains("image_width")) r.image_width = u32(j["image_width"], "image_width");
  if (j.contains("image_height")) r.image_height = u32(j["image_height"], "image_height");
  const auto& detections = member(j, "detections");
  if (!detections.is_array()) bad("detections: expected a list");
  r.detections.reserve(detections.size());
  for (const auto& d : detections) {
    if (!d.is_array() || d.size() != 6) bad("detection: expected six numbers");
    r.detections.push_back({float_bits(d[0], "x"), float_bits(d[1], "y"), float_bits(d[2], "width"),
                            float_bits(d[3], "height"), u32(d[4], "class_index"),
                            float_bits(d[5], "confidence")});
  }
  // Only the two forms a run makes are accepted.
  const bool failed_form = r.error && !r.image_width && !r.image_height && r.detections.empty();
  const bool success_form = !r.error && r.image_width && r.image_height;
  if (!failed_form && !success_form) {
    bad("the record of " + util::to_valid_utf8(r.file) + " is neither processed nor failed");
  }
  return r;
}

}  // namespace

bool operator==(const RunIdentity& a, const RunIdentity& b) {
  return a.folder == b.folder && a.model_name == b.model_name && a.model_size == b.model_size &&
         std::bit_cast<std::uint32_t>(a.threshold) == std::bit_cast<std::uint32_t>(b.threshold) &&
         a.recursive == b.recursive;
}

util::Result<RunIdentity> make_run_identity(const std::filesystem::path& folder,
                                            const std::filesystem::path& model_file,
                                            float threshold, bool recursive) {
  std::error_code ec;
  RunIdentity id;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return util::fail("Cannot resolve folder " + folder.string() + ": " + ec.message());
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  id.folder = util::path_text(absolute);
  id.model_name = util::path_text(model_file.filename());
  id.model_size = std::filesystem::file_size(model_file, ec);
  if (ec) {
    return util::fail("Cannot read model file " + model_file.string() + ": " + ec.message());
  }
  id.threshold = threshold;
  id.recursive = recursive;
  return id;
}

std::optional<std::string> identity_mismatch(const RunIdentity& saved, const RunIdentity& now) {
  static constexpr const char* names[] = {"folder", "model", "threshold", "subfolders"};
  const bool differs[] = {
      saved.folder != now.folder,
      saved.model_name != now.model_name || saved.model_size != now.model_size,
      std::bit_cast<std::uint32_t>(saved.threshold) != std::bit_cast<std::uint32_t>(now.threshold),
      saved.recursive != now.recursive};
  std::string text;
  for (int f = 0; f < 4; ++f) {
    if (!differs[f]) continue;
    if (!text.empty()) text += "; ";
    text += std::string(names[f]) + " " + describe(saved, f) + ", now " + describe(now, f);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

void to_json(ojson& j, const RunIdentity& id) {
  j = ojson::object();
  j["folder"] = text_to_json(id.folder);
  j["model_name"] = text_to_json(id.model_name);
  j["model_size"] = id.model_size;
  j["threshold_bits"] = bits_of(id.threshold);
  j["threshold"] = shortest(id.threshold);  // for people reading the file; not read back
  j["recursive"] = id.recursive;
}

void from_json(const ojson& j, RunIdentity& id) {
  id.folder = text_from_json(member(j, "folder"), "folder");
  id.model_name = text_from_json(member(j, "model_name"), "model_name");
  id.model_size = unsigned_value(member(j, "model_size"), "model_size");
  id.threshold = float_bits(member(j, "threshold_bits"), "threshold_bits");
  const auto& recursive = member(j, "recursive");
  if (!recursive.is_boolean()) bad("recursive: expected true or false");
  id.recursive = recursive.get<bool>();
}

void to_json(ojson& j, const Checkpoint& checkpoint) {
  auto records = ojson::array();
  for (const auto& r : checkpoint.records) records.push_back(record_to_json(r));
  j = ojson::object();
  j["format"] = FORMAT_NAME;
  j["version"] = FORMAT_VERSION;
  j["identity"] = checkpoint.identity;
  j["record_count"] = checkpoint.records.size();
  j["checksum"] = records_checksum(records);
  j["records"] = std::move(records);
}

void from_json(const ojson& j, Checkpoint& checkpoint) {
  const auto version = unsigned_value(member(j, "version"), "version");
  if (version != FORMAT_VERSION) {
    bad("format version " + std::to_string(version) + ", this program reads version " +
        std::to_string(FORMAT_VERSION));
  }
  checkpoint.identity = member(j, "identity").get<RunIdentity>();
  const auto& records = member(j, "records");
  if (!records.is_array()) bad("records: expected a list");
  if (unsigned_value(member(j, "record_count"), "record_count") != records.size()) {
    bad("record_count does not match the records");
  }
  const auto& sum = member(j, "checksum");
  if (!sum.is_string() || sum.get<std::string>() != records_checksum(records)) {
    bad("the records do not match their checksum");
  }
  checkpoint.records.clear();
  checkpoint.records.reserve(records.size());
  for (const auto& r : records) checkpoint.records.push_back(record_from_json(r));
}

std::string checkpoint_text(const Checkpoint& checkpoint) {
  // The same text as ojson(checkpoint).dump(), made one record at a time: a long run saves
  // often, and neither a tree of every record nor a second pass for the checksum is needed.
  std::string records = "[";
  for (const auto& r : checkpoint.records) {
    if (records.size() > 1) records.push_back(',');
    append_record(records, r);
  }
  records.push_back(']');
  ojson head = ojson::object();
  head["format"] = FORMAT_NAME;
  head["version"] = FORMAT_VERSION;
  head["identity"] = checkpoint.identity;
  head["record_count"] = checkpoint.records.size();
  head["checksum"] = text_checksum(records);
  std::string text = head.dump();
  text.pop_back();  // the closing brace
  text += ",\"records\":";
  text += records;
  text.push_back('}');
  return text;
}

util::Result<void> save_checkpoint(const Checkpoint& checkpoint,
                                   const std::filesystem::path& file) {
  std::string text;
  try {
    text = checkpoint_text(checkpoint);
  } catch (const std::exception& e) {
    return util::fail("Cannot write checkpoint " + file.string() + ": " + e.what());
  }
  text.push_back('\n');
  return util::write_file_atomic(file, text);
}

util::Result<std::optional<Checkpoint>> load_checkpoint(const std::filesystem::path& file) {
  const std::string name = file.string();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return std::optional<Checkpoint>{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail("Cannot read checkpoint " + name + ": cannot open the file");
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return util::fail("Cannot read checkpoint " + name + ": read error");

  ojson doc;
  try {
    doc = ojson::parse(text);
  } catch (const ojson::parse_error& e) {
    if (e.byte >= text.size()) {
      return util::fail("Checkpoint " + name + " is truncated (" + std::to_string(text.size()) +
                        " bytes) and cannot be used");
    }
    return util::fail(name +
                      " is not a veldari-detect checkpoint or is damaged (invalid JSON at byte " +
                      std::to_string(e.byte) + ")");
  }
  if (!doc.is_object() || !doc.contains("format") || doc["format"] != FORMAT_NAME) {
    return util::fail(name + " is not a veldari-detect checkpoint");
  }
  try {
    return std::optional<Checkpoint>(doc.get<Checkpoint>());
  } catch (const std::exception& e) {
    return util::fail("Checkpoint " + name + " is damaged (" + std::string(e.what()) + ")");
  }
}

}  // namespace veldari::longrun
