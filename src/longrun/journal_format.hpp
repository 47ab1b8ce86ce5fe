#pragma once
// The checkpoint's journal, line by line: JSON lines, each ending in a checksum of its own
// bytes. A header with the run's identity (and the shard, for the part of a sharded run), then
// one line per batch of new records, appended as the run goes, and an end line once the run has
// finished. Floats are kept as their bit patterns and texts that are not UTF-8 as hex bytes, so
// that everything reads back exactly.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "longrun/run_identity.hpp"
#include "longrun/shard.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"
#include "util/sealed_line.hpp"

namespace veldari::longrun {

inline constexpr std::string_view JOURNAL_FORMAT_NAME = "veldari-detect checkpoint";
inline constexpr std::uint64_t JOURNAL_FORMAT_VERSION = 2;

// Every line ends in its checksum (util/sealed_line.hpp).
// What a batch line holds besides its records: {"records":[ ... ], the checksum, the line feed.
inline constexpr std::uint64_t BATCH_OVERHEAD = 12 + 1 + util::CHECKSUM_TAIL + 1;

// The journal's lines, each with its line feed.
std::string header_line(const RunIdentity& identity, const std::optional<Shard>& shard);
// A batch line may carry the time the run's segments took so far ("seconds"), which the last
// batch that has it tells on loading.
std::string batch_line(std::span<const structures::VeldariImageDetections> records,
                       std::optional<double> seconds = std::nullopt);
std::string end_line(std::uint64_t record_count);
// The text of one record inside a batch (the part batch_line repeats).
void append_record_text(std::string& out, const structures::VeldariImageDetections& record);
// A batch line from texts made by append_record_text, joined by commas.
std::string batch_line_of(std::string_view joined_records,
                          std::optional<double> seconds = std::nullopt);

// JSON forms of the identity. Reading fails with a message naming the field on anything that
// does not fit.
void to_json(nlohmann::ordered_json& j, const RunIdentity& identity);
util::Result<RunIdentity> identity_from_json(const nlohmann::ordered_json& j);

// Reading a line (without its line feed) back.

// The line's JSON, or the byte (counted from 1) where it stops being JSON.
std::expected<nlohmann::ordered_json, std::size_t> parse_line(const std::string& line);

// The header's parts: whether it names this format, the version it says, and what it holds.
bool names_journal_format(const nlohmann::ordered_json& header);
util::Result<std::uint64_t> journal_version(const nlohmann::ordered_json& header);
struct JournalHeader {
  RunIdentity identity;
  std::optional<Shard> shard;
};
util::Result<JournalHeader> header_from_json(const nlohmann::ordered_json& header);

// The lines after the header: a batch of records or the end line.
enum class LineKind { batch, end, other };
LineKind line_kind(const nlohmann::ordered_json& line);
util::Result<std::vector<structures::VeldariImageDetections>> batch_records(
    const nlohmann::ordered_json& batch);
// The batch's "seconds", if it has them (a finite number of at least 0).
util::Result<std::optional<double>> batch_seconds(const nlohmann::ordered_json& batch);
// The number of records the end line counts.
util::Result<std::uint64_t> end_count(const nlohmann::ordered_json& end);

}  // namespace veldari::longrun
