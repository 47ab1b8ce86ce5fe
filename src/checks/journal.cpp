/*
 * Keeps checks in a journal that grows by one sealed line per change, after a header naming the
 * results they belong to. Reading replays the lines in order, so the last entry for a photo wins
 * and a null check makes it unchecked again. ChecksFile holds the replayed state with two sizes:
 * bytes_, where the last whole line on disk ends, and live_bytes_, what the current entries alone
 * would take. save() appends to the disk first and changes memory after that, then has compact()
 * rewrite the file once outdated lines outweigh the live ones.
 */
#include "checks/journal.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "util/atomic_file.hpp"
#include "util/hex_text.hpp"
#include "util/os_error.hpp"
#include "util/sealed_line.hpp"
#include "util/utf8.hpp"

namespace veldari::checks {

namespace {

using nlohmann::json;

// A file name as a JSON text: valid UTF-8 as it is, other bytes as {"hex": ...}, exactly.
json file_json(const std::string& file) {
  // dump() throws on a string that is not valid UTF-8, and a file name can hold such bytes.
  if (util::to_valid_utf8(file) == file) return file;
  return json{{"hex", util::hex_bytes(file)}};
}

// Reverses file_json. Any other shape gives nullopt, which makes read_checks count the line as
// damaged.
std::optional<std::string> file_from_json(const json& j) {
  if (j.is_string()) return j.get<std::string>();
  if (j.is_object() && j.size() == 1 && j.contains("hex") && j["hex"].is_string()) {
    return util::bytes_from_hex(j["hex"].get_ref<const std::string&>());
  }
  return std::nullopt;
}

std::string header_line(const json& results) {
  // Key order as written: format first, so that a reader sees at once what the file is.
  std::string body = "{\"format\":" + json(CHECKS_FORMAT_NAME).dump() +
                     ",\"version\":" + std::to_string(CHECKS_FORMAT_VERSION) +
                     ",\"results\":" + results.dump();
  // The body goes in without its closing brace; sealed_line completes the object and the line.
  return util::sealed_line(std::move(body));
}

util::Error cannot_read(const std::filesystem::path& file, const std::string& why) {
  return util::Error("Cannot read the checks " + util::to_valid_utf8(file.string()) + ": " + why);
}

util::Error cannot_write(const std::filesystem::path& file, const std::string& why) {
  return util::Error("Cannot save the checks in " + util::to_valid_utf8(file.string()) + ": " +
                     why);
}

}  // namespace

// A missing check is written as null, so taking a check back is a line of its own and older lines
// need no change.
std::string entry_line(const CheckEntry& entry) {
  std::string body = "{\"file\":" + file_json(entry.file).dump() +
                     ",\"check\":" + (entry.check ? to_json(*entry.check).dump() : "null");
  return util::sealed_line(std::move(body));
}

// Has three outcomes: an error, an empty optional when there is no file, or what the journal
// holds. Damaged entries and a torn tail are not errors, only reported in the result.
util::Result<std::optional<ChecksRead>> read_checks(const std::filesystem::path& file) {
  std::error_code ec;
  // If existence cannot be determined, `ec` is set and the open below is tried anyway.
  if (!std::filesystem::exists(file, ec) && !ec) return std::optional<ChecksRead>{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(cannot_read(file, util::os_reason(errno)));
  std::ostringstream whole;
  whole << in.rdbuf();
  if (in.bad()) return std::unexpected(cannot_read(file, util::os_reason(errno)));
  const std::string text = whole.str();

  ChecksRead read;
  std::size_t at = 0;
  bool header = true;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    // read.bytes is not moved past the torn part, so it still marks the end of the last whole
    // line, where open() cuts.
    if (end == std::string::npos) {  // a save cut short
      read.torn_tail = true;
      break;
    }
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (header) {
      header = false;
      const json j = json::parse(line, nullptr, false);
      // The object test must stand before value(), which throws on any other type. A line that
      // does not parse gives a discarded value, which is no object either.
      if (!util::checksum_matches(line) || !j.is_object() ||
          j.value("format", json()) != json(CHECKS_FORMAT_NAME)) {
        return std::unexpected(cannot_read(file, "it is not a checks journal"));
      }
      if (j.value("version", json()) != json(CHECKS_FORMAT_VERSION)) {
        return std::unexpected(
            cannot_read(file, "it is a checks journal of a version this program does not read"));
      }
      read.checks.results = j.value("results", json());
      read.bytes = at;
      continue;
    }
    // A line with a wrong checksum becomes a null value, fails the tests below and is counted as
    // damaged.
    const json j = util::checksum_matches(line) ? json::parse(line, nullptr, false) : json();
    const auto name =
        j.is_object() && j.contains("file") ? file_from_json(j["file"]) : std::nullopt;
    const auto check = j.is_object() && j.contains("check") && !j["check"].is_null()
                           ? std::optional(check_from_json(j["check"]))
                           : std::nullopt;
    // Asking for the key tells an explicit null from a line without "check"; otherwise the latter
    // would erase the photo's check.
    if (!name || !j.contains("check") || (check && !*check)) {
      ++read.damaged;
    } else {
      ++read.lines;
      if (check) {
        read.checks.photos[*name] = **check;
      } else {
        read.checks.photos.erase(*name);
      }
    }
    // Damaged lines count too, since they still take up room in the file.
    read.bytes = at;
  }
  // Reached when no line was complete: an empty file, or one cut off within its header.
  if (header) return std::unexpected(cannot_read(file, "it is not a checks journal"));
  return std::optional<ChecksRead>(std::move(read));
}

util::Result<std::uint64_t> write_checks(const std::filesystem::path& file, const Checks& checks) {
  std::string text = header_line(checks.results);
  for (const auto& [name, check] : checks.photos) text += entry_line({name, check});
  auto written = util::write_file_atomic(file, text);
  if (!written) return std::unexpected(cannot_write(file, written.error().message));
  // The size includes the header, so compact() can take it as the new bytes_.
  return text.size();
}

util::Result<ChecksFile> ChecksFile::open(std::filesystem::path file, json identity) {
  ChecksFile out;
  out.file_ = std::move(file);
  out.checks_.results = std::move(identity);
  auto read = read_checks(out.file_);
  if (!read) return std::unexpected(read.error());
  if (!*read) return out;
  // Sources are positions in particular records; on other results the same numbers would correct
  // other detections.
  if ((*read)->checks.results != out.checks_.results) {
    return std::unexpected(cannot_read(out.file_, "it holds the checks of other results"));
  }
  out.checks_.photos = std::move((*read)->checks.photos);
  out.bytes_ = (*read)->bytes;
  // Measured by building each line as save() would write it; the header and replaced lines are
  // left out.
  for (const auto& [name, check] : out.checks_.photos)
    out.live_bytes_ += entry_line({name, check}).size();
  std::string left_out;
  if ((*read)->damaged > 0) {
    left_out = std::to_string((*read)->damaged) + " damaged line" +
               ((*read)->damaged == 1 ? "" : "s") + " left out";
  }
  if ((*read)->torn_tail) {
    // The next save must start on a line of its own.
    std::error_code ec;
    // If the last newline ends at byte 460 of a 500-byte file, the file is cut to 460.
    std::filesystem::resize_file(out.file_, out.bytes_, ec);
    if (ec) return std::unexpected(cannot_write(out.file_, util::os_reason(ec.value())));
    left_out +=
        std::string(left_out.empty() ? "" : "; ") + "the last save was cut short and left out";
  }
  if (!left_out.empty())
    out.note_ = "The checks " + util::to_valid_utf8(out.file_.string()) + ": " + left_out;
  return out;
}

util::Result<void> ChecksFile::save(std::span<const CheckEntry> entries) {
  if (entries.empty()) return {};
  // Zero means there is no journal on disk yet, as one that was read has at least its header.
  if (bytes_ == 0) {
    // The first save makes the file, its header in place before any entry.
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) return std::unexpected(cannot_write(file_, util::os_reason(ec.value())));
    const std::string header = header_line(checks_.results);
    auto made = util::write_file_atomic(file_, header);
    if (!made) return std::unexpected(cannot_write(file_, made.error().message));
    bytes_ = header.size();
  }
  std::string lines;
  for (const CheckEntry& e : entries) lines += entry_line(e);
  auto appended = util::append_synced(file_, lines);
  if (!appended) {
    // What part of the lines reached the file goes again: the next save starts on a line of
    // its own, and the journal holds what memory holds.
    std::error_code ec;
    std::filesystem::resize_file(file_, bytes_, ec);
    return std::unexpected(cannot_write(file_, appended.error().message));
  }
  bytes_ += lines.size();
  // Memory follows only now that the lines are on disk. Replacing a 120-byte entry with a 100-byte
  // one adds 100 to bytes_ and takes 20 off live_bytes_.
  for (const CheckEntry& e : entries) {
    const auto old = checks_.photos.find(e.file);
    if (old != checks_.photos.end()) {
      // The old line's size comes from building it again, so this has to happen before the erase.
      live_bytes_ -= entry_line({old->first, old->second}).size();
      checks_.photos.erase(old);
    }
    if (e.check) {
      checks_.photos[e.file] = *e.check;
      live_bytes_ += entry_line(e).size();
    }
  }
  // With 10000 live bytes the rewrite waits until the file passes 20000 plus the slack, which
  // keeps a small journal from being rewritten every few saves.
  if (bytes_ > 2 * live_bytes_ + COMPACT_SLACK) compact();
  return {};
}

// Written anew atomically: when that fails the journal stays as it was, whole, and the next
// save tries again.
void ChecksFile::compact() {
  // live_bytes_ needs no change, because a rewrite drops only lines it never counted.
  if (auto written = write_checks(file_, checks_)) bytes_ = *written;
}

}  // namespace veldari::checks
