#pragma once
// The checks journal: every check made on the review screen, kept as it is made, so that the
// same results reviewed again (also after a crash or kill -9) show every check.
//
// JSON lines, each ending in its checksum (util/sealed_line.hpp): a header naming the format
// and the results checked (their identity: the run's, or the batch file's), written once
// through a temporary file renamed into place; then one line per photo checked, {"file",
// "check"}, appended and synced with each save. A later line of a photo replaces an earlier one;
// a check of null makes it unchecked again. The journal is written anew (one line per checked
// photo) when it has grown past twice what it holds.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/check.hpp"
#include "util/error.hpp"

namespace veldari::checks {

inline constexpr std::string_view CHECKS_FORMAT_NAME = "veldari-detector checks";
inline constexpr std::uint64_t CHECKS_FORMAT_VERSION = 1;

// A journal is written anew when it has grown past twice what it holds and this much more.
inline constexpr std::uint64_t COMPACT_SLACK = 64 * 1024;

// One photo's check as saved: the photo by its relative path (as the results files name it);
// no check: unchecked again.
struct CheckEntry {
  std::string file;
  std::optional<PhotoCheck> check;
};

// What a journal holds.
struct Checks {
  nlohmann::json results;                    // the identity of the results checked
  std::map<std::string, PhotoCheck> photos;  // the checked photos by file
};

// What reading found besides the checks.
struct ChecksRead {
  Checks checks;
  std::uint64_t lines = 0;  // entry lines, whole and matching their checksum
  std::uint64_t bytes = 0;  // the file's size up to its last whole line
  // Lines that do not match their checksum or hold no entry: left out, the rest taken.
  std::uint64_t damaged = 0;
  // The last line was cut short (a crash during a save): left out.
  bool torn_tail = false;
};

// The journal in `file`; none when there is no such file. Fails when the file cannot be read
// or is not a checks journal (its header), naming the file.
util::Result<std::optional<ChecksRead>> read_checks(const std::filesystem::path& file);

// One entry's line, with its line feed.
std::string entry_line(const CheckEntry& entry);

// Writes the whole journal anew, atomically. Gives the bytes written.
util::Result<std::uint64_t> write_checks(const std::filesystem::path& file, const Checks& checks);

// The checks of one set of results, kept in `file` as they are made.
class ChecksFile {
 public:
  // Opens the journal of the results `identity` in `file` (made with the first save). A journal
  // there of other results is an error; so is one that cannot be read. A torn last line is cut
  // off (`note` then says so).
  static util::Result<ChecksFile> open(std::filesystem::path file, nlohmann::json identity);

  const std::map<std::string, PhotoCheck>& photos() const { return checks_.photos; }
  const std::filesystem::path& file() const { return file_; }
  // A line about what opening left out (damaged lines, a torn tail), if anything.
  const std::optional<std::string>& note() const { return note_; }

  // Keeps `entries` on disk (synced) and in memory; on failure neither changes.
  util::Result<void> save(std::span<const CheckEntry> entries);

 private:
  ChecksFile() = default;
  void compact();

  std::filesystem::path file_;
  Checks checks_;
  std::uint64_t bytes_ = 0;       // the file's size; 0 before the first save
  std::uint64_t live_bytes_ = 0;  // what a compacted journal would take, roughly
  std::optional<std::string> note_;
};

}  // namespace veldari::checks
