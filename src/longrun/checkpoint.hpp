#pragma once
// The checkpoint of a long run: the records made so far and what identifies the run, so that a
// run cut off by a crash, a reboot or Ctrl-C can go on where it stopped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

// What must be the same for a saved run to be continued: the same folder, the same model file,
// the same threshold (bit for bit) and the same choice of subfolders.
struct RunIdentity {
  std::string folder;      // absolute, lexically normal, no trailing separator
  std::string model_name;  // the model file's name, without its folder
  std::uint64_t model_size = 0;
  float threshold = 0.0f;
  bool recursive = true;

  friend bool operator==(const RunIdentity&, const RunIdentity&);
};

// Builds the identity of a run over `folder` with `model_file`; fails when the model file's
// size cannot be read.
util::Result<RunIdentity> make_run_identity(const std::filesystem::path& folder,
                                            const std::filesystem::path& model_file,
                                            float threshold, bool recursive);

// Null when the two identities match, otherwise a sentence naming every field that differs.
std::optional<std::string> identity_mismatch(const RunIdentity& saved, const RunIdentity& now);

struct Checkpoint {
  RunIdentity identity;
  // The run's records in list order, each `file` relative to the folder with "/" separators.
  std::vector<structures::VeldariImageDetections> records;
};

// JSON forms. Floats are kept as their bit patterns and texts that are not valid UTF-8 as hex
// bytes, so that everything reads back exactly as it was. from_json throws
// nlohmann::json::exception or std::invalid_argument on anything that does not fit, including
// records whose checksum or count does not match.
void to_json(nlohmann::ordered_json& j, const RunIdentity& identity);
void from_json(const nlohmann::ordered_json& j, RunIdentity& identity);
void to_json(nlohmann::ordered_json& j, const Checkpoint& checkpoint);
void from_json(const nlohmann::ordered_json& j, Checkpoint& checkpoint);

// The checksum stored beside the records (a hex text).
std::string records_checksum(const nlohmann::ordered_json& records);

// The file's text.
std::string checkpoint_text(const Checkpoint& checkpoint);

// Saves atomically: a crash during the save leaves the previous checkpoint in place.
util::Result<void> save_checkpoint(const Checkpoint& checkpoint, const std::filesystem::path& file);

// Null when there is no file at `file`. A file that cannot be read, is truncated, is corrupt or
// is not a checkpoint fails with a message that says which.
util::Result<std::optional<Checkpoint>> load_checkpoint(const std::filesystem::path& file);

}  // namespace veldari::longrun
