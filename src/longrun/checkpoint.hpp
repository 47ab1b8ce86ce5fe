#pragma once
// The checkpoint of a long run: the records made so far and what identifies the run, so that a
// run cut off by a crash, a reboot or Ctrl-C can go on where it stopped.
//
// The file is a journal of JSON lines, each ending in a checksum of its own bytes: a header
// with the run's identity (and the shard, for the part of a sharded run), then one line per
// batch of new records, appended as the run goes, and an end line once the run has finished.
// Saving costs what the new records cost, whatever the size of the run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "longrun/shard.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

// What must be the same for a saved run to be continued: the same folder, the same model file,
// the same threshold (bit for bit), the same choice of subfolders and the same scoring rule.
struct RunIdentity {
  std::string folder;      // absolute, lexically normal, no trailing separator
  std::string model_name;  // the model file's name, without its folder
  std::uint64_t model_size = 0;
  float threshold = 0.0f;
  bool recursive = true;
  // FNV-1a 64 of the model file's bytes (hex): two models of one name and size differ here.
  std::string model_digest;
  // The scoring rule: records made under one rule are not continued under the other.
  opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness;

  friend bool operator==(const RunIdentity&, const RunIdentity&);
};

// The folder text an identity holds for `folder` (which need not exist).
util::Result<std::string> identity_folder(const std::filesystem::path& folder);

// Builds the identity of a run over `folder` with `model_file`, reading the whole model file
// once for its digest; fails when the model file cannot be read.
util::Result<RunIdentity> make_run_identity(
    const std::filesystem::path& folder, const std::filesystem::path& model_file, float threshold,
    bool recursive, opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness);

// Null when the two identities match, otherwise a sentence naming every field that differs.
std::optional<std::string> identity_mismatch(const RunIdentity& saved, const RunIdentity& now);

// The fields in which two identities differ, each with both values as text.
struct IdentityDifference {
  std::string field;  // "folder", "model", "threshold", "subfolders" or "scoring"
  std::string first, second;
};
std::vector<IdentityDifference> identity_differences(const RunIdentity& first,
                                                     const RunIdentity& second);

struct Checkpoint {
  RunIdentity identity;
  std::optional<Shard> shard;  // set in the part of a sharded run
  // Each image once, `file` relative to the folder with "/" separators, in the order the
  // journal first holds them (a later record of an image replaces the earlier one in place).
  std::vector<structures::VeldariImageDetections> records;
  // The run that wrote it ended (its end line is the journal's last).
  bool complete = false;
};

// What loading found beyond the checkpoint itself.
struct JournalInfo {
  std::uint64_t bytes = 0;       // the file's size up to its last whole line
  std::uint64_t dead_bytes = 0;  // records replaced by later ones, and the header of each batch
  // Set when the last batch was only partly written (a crash during an append): it is left
  // out, and this says so.
  std::optional<std::string> torn_tail;
};

// JSON forms of the identity (floats as bit patterns, texts that are not UTF-8 as hex bytes, so
// that everything reads back exactly). Reading fails with a message naming the field on
// anything that does not fit.
void to_json(nlohmann::ordered_json& j, const RunIdentity& identity);
util::Result<RunIdentity> identity_from_json(const nlohmann::ordered_json& j);

// The journal's lines, each with its line feed.
std::string header_line(const RunIdentity& identity, const std::optional<Shard>& shard);
std::string batch_line(std::span<const structures::VeldariImageDetections> records);
std::string end_line(std::uint64_t record_count);
// The text of one record inside a batch (the part batch_line repeats).
void append_record_text(std::string& out, const structures::VeldariImageDetections& record);
// A batch line from texts made by append_record_text, joined by commas.
std::string batch_line_of(std::string_view joined_records);

// Records per batch line of a file written whole: loading parses one line at a time, so this
// bounds what it holds besides the records.
inline constexpr std::size_t COMPACT_BATCH = 4096;

// The whole file of `checkpoint`: header, the records in batches of COMPACT_BATCH, end line
// (when complete).
std::string checkpoint_text(const Checkpoint& checkpoint);

// Saves atomically: a crash during the save leaves the previous file in place.
util::Result<void> save_checkpoint(const Checkpoint& checkpoint, const std::filesystem::path& file);

// Appends lines to an existing checkpoint and syncs them to disk. A crash during the append
// leaves a torn last line, which loading drops.
util::Result<void> append_to_checkpoint(const std::filesystem::path& file, std::string_view lines);

// Null when there is no file at `file`. A file that cannot be read, is damaged anywhere but
// in a partly written last line, or is not a checkpoint fails with a message that says which.
util::Result<std::optional<Checkpoint>> load_checkpoint(const std::filesystem::path& file,
                                                        JournalInfo* info = nullptr);

}  // namespace veldari::longrun
