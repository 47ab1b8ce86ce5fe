#include "longrun/checkpoint.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "util/atomic_file.hpp"
#include "util/fnv1a.hpp"
#include "util/json_escape.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace veldari::longrun {
namespace {

using ojson = nlohmann::ordered_json;

constexpr const char* FORMAT_NAME = "veldari-detect checkpoint";
constexpr std::uint64_t FORMAT_VERSION = 2;
// Every line ends in this, sixteen hex digits of FNV-1a 64 over the bytes before it, and "}.
constexpr std::string_view CHECKSUM_KEY = ",\"checksum\":\"";
constexpr std::size_t CHECKSUM_TAIL = CHECKSUM_KEY.size() + 16 + 2;
// What a batch line holds besides its records: {"records":[ ... ] and the checksum.
constexpr std::uint64_t BATCH_OVERHEAD = 12 + 1 + CHECKSUM_TAIL + 1;

std::string shortest(float value) {
  char text[32];
  const auto printed = std::to_chars(text, text + sizeof text, value);
  return std::string(text, printed.ptr);
}

// Closes a line's body (which starts with "{") with its checksum and a line feed.
std::string sealed(std::string body) {
  const std::string sum = util::hex_64(util::fnv1a_64(body));
  body += CHECKSUM_KEY;
  body += sum;
  body += "\"}\n";
  return body;
}

bool checksum_matches(std::string_view line) {
  if (line.size() < CHECKSUM_TAIL + 1) return false;
  const std::string_view tail = line.substr(line.size() - CHECKSUM_TAIL);
  if (!tail.starts_with(CHECKSUM_KEY) || !tail.ends_with("\"}")) return false;
  const std::string_view body = line.substr(0, line.size() - CHECKSUM_TAIL);
  return tail.substr(CHECKSUM_KEY.size(), 16) == util::hex_64(util::fnv1a_64(body));
}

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

std::string describe_model(const RunIdentity& id, bool with_digest) {
  std::string text = id.model_name + " (" + std::to_string(id.model_size) + " bytes";
  if (with_digest) text += ", contents " + id.model_digest;
  return text + ")";
}

std::string describe(const RunIdentity& id, int field, bool with_digest) {
  switch (field) {
    case 0:
      return id.folder;
    case 1:
      return describe_model(id, with_digest);
    case 2:
      return shortest(id.threshold);
    case 3:
      return id.recursive ? "with subfolders" : "without subfolders";
    default:
      return std::string(opencv_yolov5::scoring_name(id.scoring));
  }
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

structures::VeldariImageDetections record_from_json(const ojson& j) {
  structures::VeldariImageDetections r;
  r.file = text_from_json(member(j, "file"), "file");
  if (j.contains("error")) r.error = text_from_json(j["error"], "error");
  if (j.contains("image_access")) {
    if (!r.error || !j["image_access"].is_boolean()) bad("image_access: expected true on a failure");
    if (j["image_access"].get<bool>()) r.failure_kind = structures::FailureKind::image_access;
  }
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

std::optional<Shard> shard_from_json(const ojson& header) {
  const auto it = header.find("shard");
  if (it == header.end()) return std::nullopt;
  const Shard s{unsigned_value(member(*it, "index"), "shard index"),
                unsigned_value(member(*it, "count"), "shard count")};
  if (s.count == 0 || s.index >= s.count) bad("shard " + shard_text(s) + ": not a shard");
  return s;
}

using util::os_reason;

}  // namespace

bool operator==(const RunIdentity& a, const RunIdentity& b) {
  return a.folder == b.folder && a.model_name == b.model_name && a.model_size == b.model_size &&
         a.model_digest == b.model_digest &&
         std::bit_cast<std::uint32_t>(a.threshold) == std::bit_cast<std::uint32_t>(b.threshold) &&
         a.recursive == b.recursive && a.scoring == b.scoring;
}

util::Result<std::string> identity_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (ec) return util::fail("Cannot resolve folder " + folder.string() + ": " + ec.message());
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return util::path_text(absolute);
}

util::Result<RunIdentity> make_run_identity(const std::filesystem::path& folder,
                                            const std::filesystem::path& model_file,
                                            float threshold, bool recursive,
                                            opencv_yolov5::Scoring scoring) {
  RunIdentity id;
  auto folder_text = identity_folder(folder);
  if (!folder_text) return std::unexpected(folder_text.error());
  id.folder = std::move(*folder_text);
  id.model_name = util::path_text(model_file.filename());
  id.threshold = threshold;
  id.recursive = recursive;
  id.scoring = scoring;

  const auto cannot = [&model_file](const std::string& why) {
    return util::fail("Cannot read model file " + model_file.string() + ": " + why);
  };
  const int fd = ::open(model_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot(os_reason(errno));
  util::Fnv1a64 digest;
  std::vector<char> buffer(1 << 20);
  std::uint64_t size = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return cannot(os_reason(error));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  id.model_size = size;
  id.model_digest = util::hex_64(digest.value());
  return id;
}

std::vector<IdentityDifference> identity_differences(const RunIdentity& a,
                                                     const RunIdentity& b) {
  static constexpr const char* names[] = {"folder", "model", "threshold", "subfolders",
                                          "scoring"};
  const bool same_name_and_size = a.model_name == b.model_name && a.model_size == b.model_size;
  const bool differs[] = {
      a.folder != b.folder, !same_name_and_size || a.model_digest != b.model_digest,
      std::bit_cast<std::uint32_t>(a.threshold) != std::bit_cast<std::uint32_t>(b.threshold),
      a.recursive != b.recursive, a.scoring != b.scoring};
  std::vector<IdentityDifference> out;
  for (int f = 0; f < 5; ++f) {
    // The digest is named only when it is all that tells the two models apart.
    if (differs[f]) {
      out.push_back({names[f], describe(a, f, same_name_and_size),
                     describe(b, f, same_name_and_size)});
    }
  }
  return out;
}

std::optional<std::string> identity_mismatch(const RunIdentity& saved, const RunIdentity& now) {
  std::string text;
  for (const auto& d : identity_differences(saved, now)) {
    if (!text.empty()) text += "; ";
    text += d.field + " " + d.first + ", now " + d.second;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

void to_json(ojson& j, const RunIdentity& id) {
  j = ojson::object();
  j["folder"] = text_to_json(id.folder);
  j["model_name"] = text_to_json(id.model_name);
  j["model_size"] = id.model_size;
  j["model_digest"] = id.model_digest;
  j["threshold_bits"] = bits_of(id.threshold);
  j["threshold"] = shortest(id.threshold);  // for people reading the file; not read back
  j["recursive"] = id.recursive;
  j["scoring"] = std::string(opencv_yolov5::scoring_name(id.scoring));
}

void from_json(const ojson& j, RunIdentity& id) {
  id.folder = text_from_json(member(j, "folder"), "folder");
  id.model_name = text_from_json(member(j, "model_name"), "model_name");
  id.model_size = unsigned_value(member(j, "model_size"), "model_size");
  const auto& digest = member(j, "model_digest");
  if (!digest.is_string()) bad("model_digest: expected a text");
  id.model_digest = digest.get<std::string>();
  id.threshold = float_bits(member(j, "threshold_bits"), "threshold_bits");
  const auto& recursive = member(j, "recursive");
  if (!recursive.is_boolean()) bad("recursive: expected true or false");
  id.recursive = recursive.get<bool>();
  // Checkpoints written before the choice existed hold the default rule's records.
  id.scoring = opencv_yolov5::Scoring::objectness;
  if (j.contains("scoring")) {
    const auto& scoring = j["scoring"];
    const auto known =
        scoring.is_string() ? opencv_yolov5::scoring_from_name(scoring.get<std::string>())
                            : std::nullopt;
    if (!known) bad("scoring: expected objectness or yolov5");
    id.scoring = *known;
  }
}

std::string header_line(const RunIdentity& identity, const std::optional<Shard>& shard) {
  ojson head = ojson::object();
  head["format"] = FORMAT_NAME;
  head["version"] = FORMAT_VERSION;
  head["identity"] = identity;
  if (shard) head["shard"] = ojson{{"index", shard->index}, {"count", shard->count}};
  std::string body = head.dump();
  body.pop_back();  // the closing brace: the checksum goes inside
  return sealed(std::move(body));
}

// Appends the record's JSON text as nlohmann's compact writer would make it, without building
// the tree (several times faster, which counts for a million records).
void append_record_text(std::string& out, const structures::VeldariImageDetections& r) {
  out += "{\"file\":";
  append_text(out, r.file);
  if (r.error) {
    out += ",\"error\":";
    append_text(out, *r.error);
    if (r.failure_kind == structures::FailureKind::image_access) out += ",\"image_access\":true";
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

std::string batch_line_of(std::string_view joined_records) {
  std::string body;
  body.reserve(joined_records.size() + BATCH_OVERHEAD);
  body += "{\"records\":[";
  body += joined_records;
  body += "]";
  return sealed(std::move(body));
}

std::string batch_line(std::span<const structures::VeldariImageDetections> records) {
  std::string joined;
  for (const auto& r : records) {
    if (!joined.empty()) joined.push_back(',');
    append_record_text(joined, r);
  }
  return batch_line_of(joined);
}

std::string end_line(std::uint64_t record_count) {
  return sealed("{\"complete\":" + std::to_string(record_count));
}

std::string checkpoint_text(const Checkpoint& checkpoint) {
  std::string text = header_line(checkpoint.identity, checkpoint.shard);
  const std::span<const structures::VeldariImageDetections> all(checkpoint.records);
  for (std::size_t at = 0; at < all.size(); at += COMPACT_BATCH) {
    text += batch_line(all.subspan(at, std::min(COMPACT_BATCH, all.size() - at)));
  }
  if (checkpoint.complete) text += end_line(checkpoint.records.size());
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
  return util::write_file_atomic(file, text);
}

util::Result<void> append_to_checkpoint(const std::filesystem::path& file,
                                        std::string_view lines) {
  const auto cannot = [&file](int error) {
    return util::fail("Cannot write checkpoint " + file.string() + ": " + os_reason(error));
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return cannot(errno);
  while (!lines.empty()) {
    const ssize_t n = ::write(fd, lines.data(), lines.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return cannot(error);
    }
    lines.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return cannot(error);
  }
  if (::close(fd) != 0) return cannot(errno);
  return {};
}

util::Result<std::optional<Checkpoint>> load_checkpoint(const std::filesystem::path& file,
                                                        JournalInfo* info) {
  const std::string name = file.string();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return std::optional<Checkpoint>{};
  if (std::filesystem::is_directory(file, ec)) {
    return util::fail("Cannot read checkpoint " + name + ": it is a folder");
  }
  // A pipe or device would keep the read waiting for a writer.
  if (!std::filesystem::is_regular_file(file, ec)) {
    return util::fail("Cannot read checkpoint " + name + ": it is not a regular file");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return util::fail("Cannot read checkpoint " + name + ": cannot open the file");

  Checkpoint checkpoint;
  JournalInfo journal;
  std::unordered_map<std::string, std::size_t> position;  // relative path -> index in records
  const auto damaged = [&name](std::uint64_t line, const std::string& why) {
    return util::fail("Checkpoint " + name + " is damaged (line " + std::to_string(line) + ": " +
                      why + ")");
  };
  std::string line;
  std::uint64_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline stops at a line feed, or at the end of the file: a line without its line feed
    // is the tail of an append that a crash cut short.
    const bool whole = !in.eof();
    if (number == 1) {
      // The header is only ever written whole (a new file is renamed into place).
      ojson head;
      try {
        head = ojson::parse(line);
      } catch (const ojson::parse_error& e) {
        if (!whole && e.byte >= line.size()) {
          return util::fail("Checkpoint " + name + " is truncated (" +
                            std::to_string(line.size()) + " bytes) and cannot be used");
        }
        return util::fail(
            name + " is not a veldari-detect checkpoint or is damaged (invalid JSON at byte " +
            std::to_string(e.byte) + ")");
      }
      if (!head.is_object() || !head.contains("format") || head["format"] != FORMAT_NAME) {
        return util::fail(name + " is not a veldari-detect checkpoint");
      }
      try {
        const auto version = unsigned_value(member(head, "version"), "version");
        if (version != FORMAT_VERSION) {
          return util::fail("Checkpoint " + name + " has format version " +
                            std::to_string(version) + "; this program reads version " +
                            std::to_string(FORMAT_VERSION));
        }
        if (!whole) {
          return util::fail("Checkpoint " + name + " is truncated (" +
                            std::to_string(line.size()) + " bytes) and cannot be used");
        }
        if (!checksum_matches(line)) return damaged(1, "the header does not match its checksum");
        checkpoint.identity = member(head, "identity").get<RunIdentity>();
        checkpoint.shard = shard_from_json(head);
      } catch (const std::exception& e) {
        return damaged(1, e.what());
      }
      journal.bytes = line.size() + 1;
      continue;
    }
    if (!whole) {
      journal.torn_tail = "Checkpoint " + name + " ended in a partly written batch (" +
                          std::to_string(line.size()) +
                          " bytes, from a crash while saving); it is left out and its images "
                          "are run again";
      break;
    }
    ojson doc;
    try {
      doc = ojson::parse(line);
    } catch (const ojson::parse_error& e) {
      return damaged(number, "invalid JSON at byte " + std::to_string(e.byte));
    }
    if (!checksum_matches(line)) return damaged(number, "the line does not match its checksum");
    try {
      if (doc.is_object() && doc.contains("records")) {
        const auto& records = doc["records"];
        if (!records.is_array()) bad("records: expected a list");
        checkpoint.complete = false;
        journal.dead_bytes += BATCH_OVERHEAD;
        for (const auto& j : records) {
          auto r = record_from_json(j);
          const auto [it, added] = position.try_emplace(r.file, checkpoint.records.size());
          if (added) {
            checkpoint.records.push_back(std::move(r));
          } else {
            std::string old;
            append_record_text(old, checkpoint.records[it->second]);
            journal.dead_bytes += old.size() + 1;
            checkpoint.records[it->second] = std::move(r);
          }
        }
      } else if (doc.is_object() && doc.contains("complete")) {
        const auto count = unsigned_value(doc["complete"], "complete");
        if (count != checkpoint.records.size()) {
          bad("the end line counts " + std::to_string(count) + " records, the journal holds " +
              std::to_string(checkpoint.records.size()));
        }
        checkpoint.complete = true;
      } else {
        bad("neither records nor an end line");
      }
    } catch (const std::exception& e) {
      return damaged(number, e.what());
    }
    journal.bytes += line.size() + 1;
  }
  if (in.bad()) return util::fail("Cannot read checkpoint " + name + ": read error");
  if (number == 0) {
    return util::fail("Checkpoint " + name + " is truncated (0 bytes) and cannot be used");
  }
  if (info) *info = std::move(journal);
  return std::optional<Checkpoint>(std::move(checkpoint));
}

}  // namespace veldari::longrun
