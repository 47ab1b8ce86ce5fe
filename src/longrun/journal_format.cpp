/*
 * Converts run identities, records, batches and end counts to journal lines and back. On the way
 * out the header is built as a JSON tree while records are appended straight as text, and each
 * line's body goes without its closing brace to util::sealed_line. On the way in parse_line comes
 * first, then line_kind or names_journal_format tells what the line is, and the matching reader
 * takes its fields. Readers stop at the first field that does not fit and pass its message up as a
 * util::Result. Checksums are not compared here; the replaying caller does that.
 */
#include "longrun/journal_format.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "util/hex_text.hpp"
#include "util/json_escape.hpp"
#include "util/sealed_line.hpp"
#include "util/utf8.hpp"

namespace veldari::longrun {
namespace {

using ojson = nlohmann::ordered_json;

// Where a line stops being JSON: a SAX reader that builds nothing and keeps the position of
// the first error (what nlohmann's exception would carry, without the exception).
class ErrorPosition final : public nlohmann::json_sax<ojson> {
 public:
  // Stays 0 until parse_error is called.
  std::size_t byte = 0;

  // Returning true from the value callbacks keeps the parser going, so only a syntax error ends
  // the pass.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    byte = position;
    return false;
  }
};

// Gives a pointer into `j` instead of a copy, so the result must not outlive the document it was
// found in.
util::Result<const ojson*> member(const ojson& j, const char* key) {
  if (!j.is_object()) return util::fail("expected an object");
  const auto it = j.find(key);
  if (it == j.end()) return util::fail(std::string("missing \"") + key + "\"");
  return &*it;
}

util::Result<std::uint64_t> unsigned_value(
    const ojson& j, const char* what,
    std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
  // nlohmann parses a whole number without a sign as unsigned, so -1, 1.0 and "1" are all refused
  // here, as is a literal too large for 64 bits, which it turns into a float.
  if (!j.is_number_unsigned()) {
    return util::fail(std::string(what) + ": expected an unsigned integer");
  }
  const auto v = j.get<std::uint64_t>();
  if (v > max) return util::fail(std::string(what) + ": out of range");
  return v;
}

// The unsigned value of member `key` (also its name in messages).
util::Result<std::uint64_t> unsigned_member(const ojson& j, const char* key, const char* what) {
  const auto m = member(j, key);
  if (!m) return std::unexpected(m.error());
  return unsigned_value(**m, what);
}

// The limit is checked before the cast: 4294967295 passes and 4294967296 is out of range instead
// of wrapping to 0.
util::Result<std::uint32_t> u32(const ojson& j, const char* what) {
  const auto v = unsigned_value(j, what, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}

// The inverse of bits_of: 1065353216 reads back as 1.0f. Going through the bits avoids decimal
// rounding.
util::Result<float> float_bits(const ojson& j, const char* what) {
  const auto bits = u32(j, what);
  if (!bits) return std::unexpected(bits.error());
  return std::bit_cast<float>(*bits);
}

ojson bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }

// Texts: valid UTF-8 as a JSON string, anything else as {"hex": "..."} of its bytes.
ojson text_to_json(const std::string& text) {
  // A text that conversion leaves unchanged was valid already. The others must not become JSON
  // strings, since dump() throws on invalid UTF-8.
  if (util::to_valid_utf8(text) == text) return text;
  return ojson{{"hex", util::hex_bytes(text)}};
}

util::Result<std::string> text_from_json(const ojson& j, const char* what) {
  if (j.is_string()) return j.get<std::string>();
  // The object must hold "hex" and nothing else, which is exactly what text_to_json writes.
  if (!j.is_object() || j.size() != 1 || !j.contains("hex") || !j["hex"].is_string()) {
    return util::fail(std::string(what) + ": expected a text");
  }
  auto text = util::bytes_from_hex(j["hex"].get_ref<const std::string&>());
  if (!text) return util::fail(std::string(what) + ": bad hex text");
  return std::move(*text);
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
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error code
  // needs no check. It writes no terminator; printed.ptr marks the end.
  char digits[24];
  const auto printed = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, printed.ptr);
}

// The text of member `key` (also its name in messages).
util::Result<std::string> text_member(const ojson& j, const char* key) {
  const auto m = member(j, key);
  if (!m) return std::unexpected(m.error());
  return text_from_json(**m, key);
}

// Reads the fields append_record_text writes, then checks that together they make a possible
// record. An optional field that is absent stays unset, but one that is present with the wrong
// type fails the record.
util::Result<structures::VeldariImageDetections> record_from_json(const ojson& j) {
  structures::VeldariImageDetections r;
  auto file = text_member(j, "file");
  if (!file) return std::unexpected(file.error());
  r.file = std::move(*file);
  if (j.contains("error")) {
    auto error = text_from_json(j["error"], "error");
    if (!error) return std::unexpected(error.error());
    r.error = std::move(*error);
  }
  if (j.contains("image_access")) {
    // Relies on "error" having been read above, as the flag is only accepted on a failed record. A
    // value of false is accepted and leaves failure_kind at its default.
    if (!r.error || !j["image_access"].is_boolean()) {
      return util::fail("image_access: expected true on a failure");
    }
    if (j["image_access"].get<bool>()) r.failure_kind = structures::FailureKind::image_access;
  }
  if (j.contains("detail")) {
    auto detail = text_from_json(j["detail"], "detail");
    if (!detail) return std::unexpected(detail.error());
    r.detail = std::move(*detail);
  }
  // The file's stamp: both fields or neither (a record kept before stamps were).
  if (j.contains("size") || j.contains("mtime_ns")) {
    const auto size = member(j, "size");
    if (!size) return std::unexpected(size.error());
    const auto file_size = unsigned_value(**size, "size");
    if (!file_size) return std::unexpected(file_size.error());
    const auto mtime = member(j, "mtime_ns");
    if (!mtime) return std::unexpected(mtime.error());
    // is_number_integer also holds for unsigned values, so those above the signed maximum are
    // ruled out separately: 9223372036854775808 would otherwise turn negative in
    // get<std::int64_t>. Negative times are accepted.
    const bool whole = (*mtime)->is_number_integer() &&
                       !((*mtime)->is_number_unsigned() &&
                         (*mtime)->get<std::uint64_t>() >
                             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    if (!whole) return util::fail("mtime_ns: expected a whole number");
    r.stamp = structures::ImageStamp{*file_size, (*mtime)->get<std::int64_t>()};
  }
  // Each size is optional by itself at this point; the check of the two forms at the end refuses a
  // record with just one of them.
  for (const auto& [key, size] :
       {std::pair{"image_width", &r.image_width}, std::pair{"image_height", &r.image_height}}) {
    if (!j.contains(key)) continue;
    const auto value = u32(j[key], key);
    if (!value) return std::unexpected(value.error());
    *size = *value;
  }
  const auto detections = member(j, "detections");
  if (!detections) return std::unexpected(detections.error());
  if (!(*detections)->is_array()) return util::fail("detections: expected a list");
  r.detections.reserve((*detections)->size());
  for (const auto& d : **detections) {
    // The six places are x, y, width, height, class index and confidence, in the order
    // append_record_text writes them. The class index is a plain number, the other five are float
    // bit patterns.
    if (!d.is_array() || d.size() != 6) return util::fail("detection: expected six numbers");
    float box[4];
    static constexpr const char* box_names[] = {"x", "y", "width", "height"};
    for (std::size_t k = 0; k < 4; ++k) {
      const auto v = float_bits(d[k], box_names[k]);
      if (!v) return std::unexpected(v.error());
      box[k] = *v;
    }
    const auto class_index = u32(d[4], "class_index");
    if (!class_index) return std::unexpected(class_index.error());
    const auto confidence = float_bits(d[5], "confidence");
    if (!confidence) return std::unexpected(confidence.error());
    r.detections.push_back({box[0], box[1], box[2], box[3], *class_index, *confidence});
  }
  // Only the two forms a run makes are accepted.
  const bool failed_form = r.error && !r.image_width && !r.image_height && r.detections.empty();
  // An empty detection list is fine here: an image can be processed and show nothing.
  const bool success_form = !r.error && r.image_width && r.image_height;
  if (!failed_form && !success_form) {
    // The path may have come from the hex form, so it is made valid UTF-8 before it enters the
    // message.
    return util::fail("the record of " + util::to_valid_utf8(r.file) +
                      " is neither processed nor failed");
  }
  return r;
}

util::Result<std::optional<Shard>> shard_from_json(const ojson& header) {
  const auto it = header.find("shard");
  // A header without the key belongs to an unsharded run, which is not an error.
  if (it == header.end()) return std::optional<Shard>{};
  const auto index = unsigned_member(*it, "index", "shard index");
  if (!index) return std::unexpected(index.error());
  const auto count = unsigned_member(*it, "count", "shard count");
  if (!count) return std::unexpected(count.error());
  const Shard s{*index, *count};
  // Indexes count from 0, so a count of 4 allows 0 to 3. A count of 0 is tested by itself to name
  // the case, though no index could be below it.
  if (s.count == 0 || s.index >= s.count) {
    return util::fail("shard " + shard_text(s) + ": not a shard");
  }
  return std::optional<Shard>(s);
}

}  // namespace

std::expected<ojson, std::size_t> parse_line(const std::string& line) {
  // With exceptions off, a syntax error gives a discarded value that does not say where it
  // happened. Only then is the line read a second time for the position, so good lines are parsed
  // once.
  ojson doc = ojson::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) return doc;
  ErrorPosition where;
  ojson::sax_parse(line, &where);
  return std::unexpected(where.byte);
}

// nlohmann finds this function by its name and argument type when header_line assigns an identity
// to a JSON value. The ordered type keeps the keys in the order they are set here.
void to_json(ojson& j, const RunIdentity& id) {
  j = ojson::object();
  j["folder"] = text_to_json(id.folder);
  j["model_name"] = text_to_json(id.model_name);
  j["model_size"] = id.model_size;
  j["model_digest"] = id.model_digest;
  // The bits are what identity_from_json reads, so the threshold compares equal after a reload.
  j["threshold_bits"] = bits_of(id.threshold);
  j["threshold"] = threshold_text(id.threshold);  // for people reading the file; not read back
  j["recursive"] = id.recursive;
  j["scoring"] = std::string(opencv_yolov5::scoring_name(id.scoring));
  j["engine"] = std::string(opencv_yolov5::engine_name(id.engine));
}

// The value named under `key` by `names`, or `absent` when the key is not there.
template <class E, std::size_t N>
util::Result<E> named_member(const ojson& j, const char* key, const util::EnumNames<E, N>& names,
                             E absent) {
  // Only a missing key gives `absent`. A key that is there with an unknown name or another type is
  // an error, so an unrecognised choice is never taken for the default.
  if (!j.contains(key)) return absent;
  const auto& value = j[key];
  const auto known = value.is_string() ? names.find(value.get<std::string>()) : std::nullopt;
  if (!known) return util::fail(std::string(key) + ": expected " + names.one_of());
  return *known;
}

util::Result<RunIdentity> identity_from_json(const ojson& j) {
  RunIdentity id;
  for (const auto& [key, text] :
       {std::pair{"folder", &id.folder}, std::pair{"model_name", &id.model_name}}) {
    auto value = text_member(j, key);
    if (!value) return std::unexpected(value.error());
    *text = std::move(*value);
  }
  const auto size = unsigned_member(j, "model_size", "model_size");
  if (!size) return std::unexpected(size.error());
  id.model_size = *size;
  const auto digest = member(j, "model_digest");
  if (!digest) return std::unexpected(digest.error());
  // Unlike folder and model_name, the digest is written as a plain string, so the hex form is not
  // accepted for it.
  if (!(*digest)->is_string()) return util::fail("model_digest: expected a text");
  id.model_digest = (*digest)->get<std::string>();
  const auto bits = member(j, "threshold_bits");
  if (!bits) return std::unexpected(bits.error());
  const auto threshold = float_bits(**bits, "threshold_bits");
  if (!threshold) return std::unexpected(threshold.error());
  id.threshold = *threshold;
  const auto recursive = member(j, "recursive");
  if (!recursive) return std::unexpected(recursive.error());
  if (!(*recursive)->is_boolean()) return util::fail("recursive: expected true or false");
  id.recursive = (*recursive)->get<bool>();
  // Checkpoints written before a choice existed hold the records of what was then the only
  // one: the objectness rule, OpenCV's engine.
  auto scoring =
      named_member(j, "scoring", opencv_yolov5::SCORING_NAMES, opencv_yolov5::Scoring::objectness);
  if (!scoring) return std::unexpected(scoring.error());
  id.scoring = *scoring;
  auto engine =
      named_member(j, "engine", opencv_yolov5::ENGINE_NAMES, opencv_yolov5::Engine::opencv);
  if (!engine) return std::unexpected(engine.error());
  id.engine = *engine;
  return id;
}

std::string header_line(const RunIdentity& identity, const std::optional<Shard>& shard) {
  ojson head = ojson::object();
  head["format"] = JOURNAL_FORMAT_NAME;
  head["version"] = JOURNAL_FORMAT_VERSION;
  head["identity"] = identity;
  // The key is left out for an unsharded run; shard_from_json reads its absence as no shard.
  if (shard) head["shard"] = ojson{{"index", shard->index}, {"count", shard->count}};
  std::string body = head.dump();
  body.pop_back();  // the closing brace: the checksum goes inside
  return util::sealed_line(std::move(body));
}

// Appends the record's JSON text as nlohmann's compact writer would make it, without building
// the tree (several times faster, which counts for a million records).
void append_record_text(std::string& out, const structures::VeldariImageDetections& r) {
  // Optional fields are left out when unset, never written as null, which record_from_json would
  // refuse. Key names and value forms must stay in step with that reader, and
  // JournalSize::replaced relies on this text having the length the record takes up in the
  // journal.
  out += "{\"file\":";
  append_text(out, r.file);
  if (r.error) {
    out += ",\"error\":";
    append_text(out, *r.error);
    // Written only inside the error branch, because the reader refuses the flag on a record
    // without an error. Other kinds of failure leave no mark and read back as the default kind.
    if (r.failure_kind == structures::FailureKind::image_access) out += ",\"image_access\":true";
  }
  if (r.detail) {
    out += ",\"detail\":";
    append_text(out, *r.detail);
  }
  if (r.stamp) {
    out += ",\"size\":";
    append_unsigned(out, r.stamp->size);
    out += ",\"mtime_ns\":";
    if (r.stamp->mtime_ns < 0) out.push_back('-');
    // The sign is already out, so this gives the magnitude, negated as unsigned: -5 becomes 5, and
    // the lowest 64-bit value becomes 9223372036854775808, where a signed negation would overflow.
    append_unsigned(out, r.stamp->mtime_ns < 0 ? 0 - static_cast<std::uint64_t>(r.stamp->mtime_ns)
                                               : static_cast<std::uint64_t>(r.stamp->mtime_ns));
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
      // Right after the opening bracket no comma is due; after that the last character is a digit,
      // so each further number gets one.
      if (out.back() != '[') out.push_back(',');
      append_unsigned(out, v);
    }
    out.push_back(']');
  }
  out += "]}";
}

std::string batch_line_of(std::string_view joined_records, std::optional<double> seconds) {
  std::string body;
  // Room for the records, the framing and, roughly, the seconds, so that a large batch is not
  // copied again as the text grows.
  body.reserve(joined_records.size() + BATCH_OVERHEAD + 32);
  body += "{\"records\":[";
  // The text goes in unparsed, so the caller must pass whole records with single commas between
  // them. An empty text gives a valid empty list, which carries the time of a run without records.
  body += joined_records;
  body += "]";
  if (seconds) {
    // Milliseconds are plenty; the shortest text that reads back as that value.
    char digits[32];
    // Negative times become 0, since batch_seconds refuses them and the journal could not be
    // loaded again. For example, 12.34567 becomes 12345.67, rounds to 12346 and is written as
    // 12.346.
    const double rounded = std::round(std::max(0.0, *seconds) * 1000.0) / 1000.0;
    const auto printed = std::to_chars(digits, digits + sizeof digits, rounded);
    body += ",\"seconds\":";
    body.append(digits, printed.ptr);
  }
  return util::sealed_line(std::move(body));
}

std::string batch_line(std::span<const structures::VeldariImageDetections> records,
                       std::optional<double> seconds) {
  std::string joined;
  for (const auto& r : records) {
    // An empty `joined` means the first record, because a record's text always holds at least its
    // braces and keys.
    if (!joined.empty()) joined.push_back(',');
    append_record_text(joined, r);
  }
  return batch_line_of(joined, seconds);
}

std::string end_line(std::uint64_t record_count) {
  // The brace is left open as in the other lines: three records give {"complete":3 before sealing.
  return util::sealed_line("{\"complete\":" + std::to_string(record_count));
}

// Gives false instead of an error for any other JSON, so that the caller can report a file that is
// not a checkpoint differently from a damaged one.
bool names_journal_format(const ojson& header) {
  if (!header.is_object()) return false;
  const auto format = header.find("format");
  // The type test must come before get_ref, which throws when the value is not a string.
  return format != header.end() && format->is_string() &&
         format->get_ref<const std::string&>() == JOURNAL_FORMAT_NAME;
}

// Replay::header asks for this before header_from_json, so a journal of another version is
// reported as such and not as one with bad fields.
util::Result<std::uint64_t> journal_version(const ojson& header) {
  return unsigned_member(header, "version", "version");
}

util::Result<JournalHeader> header_from_json(const ojson& header) {
  JournalHeader out;
  const auto identity_json = member(header, "identity");
  if (!identity_json) return std::unexpected(identity_json.error());
  auto identity = identity_from_json(**identity_json);
  if (!identity) return std::unexpected(identity.error());
  out.identity = std::move(*identity);
  // The shard sits beside the identity in the header, not inside it, so it is read from the outer
  // object.
  const auto shard = shard_from_json(header);
  if (!shard) return std::unexpected(shard.error());
  out.shard = *shard;
  return out;
}

LineKind line_kind(const ojson& line) {
  // Looks only at which key is present; the type of its value is left to batch_records and
  // end_count. A line with both keys counts as a batch.
  if (line.is_object() && line.contains("records")) return LineKind::batch;
  if (line.is_object() && line.contains("complete")) return LineKind::end;
  return LineKind::other;
}

util::Result<std::vector<structures::VeldariImageDetections>> batch_records(const ojson& batch) {
  // Indexing a const JSON object requires the key to exist, so call this only after line_kind has
  // answered batch.
  const auto& records = batch["records"];
  if (!records.is_array()) return util::fail("records: expected a list");
  std::vector<structures::VeldariImageDetections> out;
  out.reserve(records.size());
  for (const auto& j : records) {
    auto r = record_from_json(j);
    // One bad record fails the whole batch, and the records read before it are dropped with it.
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

util::Result<std::optional<double>> batch_seconds(const ojson& batch) {
  const auto it = batch.find("seconds");
  if (it == batch.end()) return std::optional<double>();
  // Any kind of number is accepted, because batch_line_of writes a whole value such as 12.0 as 12,
  // which parses as an integer.
  if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0) {
    return util::fail("seconds: expected a number of at least 0");
  }
  return std::optional<double>(it->get<double>());
}

util::Result<std::uint64_t> end_count(const ojson& end) {
  // Needs a line that line_kind called an end line, as the key is not looked for here. Comparing
  // the count with the records actually held is left to Replay::end.
  return unsigned_value(end["complete"], "complete");
}

}  // namespace veldari::longrun
