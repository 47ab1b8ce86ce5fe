#include "longrun/journal_read.hpp"

#include <cstdint>
#include <fstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "longrun/journal_format.hpp"

namespace veldari::longrun {
namespace {

using ojson = nlohmann::ordered_json;

std::unexpected<util::Error> cannot_read(const std::string& name, const std::string& why) {
  return util::fail("Cannot read checkpoint " + name + ": " + why);
}

std::unexpected<util::Error> truncated(const std::string& name, std::size_t bytes) {
  return util::fail("Checkpoint " + name + " is truncated (" + std::to_string(bytes) +
                    " bytes) and cannot be used");
}

// The journal's lines replayed one at a time into the checkpoint they describe.
class Replay {
 public:
  explicit Replay(std::string name) : name_(std::move(name)) {}

  // The first line; `whole` when it ended in its line feed.
  util::Result<void> header(const std::string& line, bool whole);
  // Any later line, `number` counted from 1. A line without its line feed is the tail of an
  // append that a crash cut short: it is noted and ends the replay (false).
  util::Result<bool> next(std::uint64_t number, const std::string& line, bool whole);

  Checkpoint checkpoint;
  JournalInfo journal;

 private:
  std::unexpected<util::Error> damaged(std::uint64_t line, const std::string& why) const {
    return util::fail("Checkpoint " + name_ + " is damaged (line " + std::to_string(line) + ": " +
                      why + ")");
  }
  util::Result<void> batch(std::uint64_t number, const ojson& line);
  util::Result<void> end(std::uint64_t number, const ojson& line);

  std::string name_;
  std::unordered_map<std::string, std::size_t> position_;  // relative path -> index in records
};

util::Result<void> Replay::header(const std::string& line, bool whole) {
  // The header is only ever written whole (a new file is renamed into place).
  const auto head = parse_line(line);
  if (!head) {
    if (!whole && head.error() >= line.size()) return truncated(name_, line.size());
    return util::fail(name_ + " is not a " + std::string(JOURNAL_FORMAT_NAME) +
                      " or is damaged (invalid JSON at byte " + std::to_string(head.error()) + ")");
  }
  if (!names_journal_format(*head)) {
    return util::fail(name_ + " is not a " + std::string(JOURNAL_FORMAT_NAME));
  }
  const auto version = journal_version(*head);
  if (!version) return damaged(1, version.error().message);
  if (*version != JOURNAL_FORMAT_VERSION) {
    return util::fail("Checkpoint " + name_ + " has format version " + std::to_string(*version) +
                      "; this program reads version " + std::to_string(JOURNAL_FORMAT_VERSION));
  }
  if (!whole) return truncated(name_, line.size());
  if (!util::checksum_matches(line)) return damaged(1, "the header does not match its checksum");
  auto parts = header_from_json(*head);
  if (!parts) return damaged(1, parts.error().message);
  checkpoint.identity = std::move(parts->identity);
  checkpoint.shard = parts->shard;
  journal.add_line(line.size() + 1);
  return {};
}

util::Result<bool> Replay::next(std::uint64_t number, const std::string& line, bool whole) {
  if (!whole) {
    journal.torn_tail = "Checkpoint " + name_ + " ended in a partly written batch (" +
                        std::to_string(line.size()) +
                        " bytes, from a crash while saving); it is left out and its images are "
                        "run again";
    return false;
  }
  const auto doc = parse_line(line);
  if (!doc) return damaged(number, "invalid JSON at byte " + std::to_string(doc.error()));
  if (!util::checksum_matches(line)) return damaged(number, "the line does not match its checksum");
  util::Result<void> replayed;
  switch (line_kind(*doc)) {
    case LineKind::batch:
      replayed = batch(number, *doc);
      journal.add_batch(line.size() + 1);
      break;
    case LineKind::end:
      replayed = end(number, *doc);
      journal.add_line(line.size() + 1);
      break;
    case LineKind::other:
      return damaged(number, "neither records nor an end line");
  }
  if (!replayed) return std::unexpected(std::move(replayed.error()));
  return true;
}

util::Result<void> Replay::batch(std::uint64_t number, const ojson& line) {
  auto records = batch_records(line);
  if (!records) return damaged(number, records.error().message);
  const auto seconds = batch_seconds(line);
  if (!seconds) return damaged(number, seconds.error().message);
  if (*seconds) checkpoint.seconds = **seconds;
  checkpoint.complete = false;
  for (auto& r : *records) {
    const auto [it, added] = position_.try_emplace(r.file, checkpoint.records.size());
    if (added) {
      checkpoint.records.push_back(std::move(r));
    } else {
      journal.replaced(checkpoint.records[it->second]);
      checkpoint.records[it->second] = std::move(r);
    }
  }
  return {};
}

util::Result<void> Replay::end(std::uint64_t number, const ojson& line) {
  const auto count = end_count(line);
  if (!count) return damaged(number, count.error().message);
  if (*count != checkpoint.records.size()) {
    return damaged(number, "the end line counts " + std::to_string(*count) +
                               " records, the journal holds " +
                               std::to_string(checkpoint.records.size()));
  }
  checkpoint.complete = true;
  return {};
}

// Refuses what is not a file to read: a folder, and a pipe or device, which would keep the
// read waiting for a writer. False when there is nothing at `file`.
util::Result<bool> journal_exists(const std::filesystem::path& file, const std::string& name) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return false;
  if (std::filesystem::is_directory(file, ec)) {
    return cannot_read(name, "it is a folder");
  }
  if (!std::filesystem::is_regular_file(file, ec)) {
    return cannot_read(name, "it is not a regular file");
  }
  return true;
}

}  // namespace

util::Result<std::optional<Checkpoint>> load_checkpoint(const std::filesystem::path& file,
                                                        JournalInfo* info) {
  const std::string name = file.string();
  const auto exists = journal_exists(file, name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::optional<Checkpoint>{};
  std::ifstream in(file, std::ios::binary);
  if (!in) return cannot_read(name, "cannot open the file");

  Replay replay(name);
  std::string line;
  std::uint64_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    // getline stops at a line feed, or at the end of the file: a line without its line feed
    // is the tail of an append that a crash cut short.
    const bool whole = !in.eof();
    if (number == 1) {
      if (auto read = replay.header(line, whole); !read) return std::unexpected(read.error());
      continue;
    }
    const auto more = replay.next(number, line, whole);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  if (in.bad()) return cannot_read(name, "read error");
  if (number == 0) return truncated(name, 0);
  if (info) *info = std::move(replay.journal);
  return std::optional<Checkpoint>(std::move(replay.checkpoint));
}

}  // namespace veldari::longrun
