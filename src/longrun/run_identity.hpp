#pragma once
// What identifies a run for its checkpoint: a saved run is continued only by a run with the
// same identity.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "opencv_yolov5/engine_kind.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "util/error.hpp"

namespace veldari::longrun {

// What must be the same for a saved run to be continued: the same folder, the same model file,
// the same threshold (bit for bit), the same choice of subfolders, the same scoring rule and the
// same engine.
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
  // The engine asked for: its numbers differ from the other's by float rounding, so records of
  // one are not continued by the other.
  opencv_yolov5::Engine engine = opencv_yolov5::Engine::opencv;

  friend bool operator==(const RunIdentity&, const RunIdentity&);
};

// The folder text an identity holds for `folder` (which need not exist).
util::Result<std::string> identity_folder(const std::filesystem::path& folder);

// Builds the identity of a run over `folder` with `model_file`, reading the whole model file
// once for its digest; fails when the model file cannot be read.
util::Result<RunIdentity> make_run_identity(
    const std::filesystem::path& folder, const std::filesystem::path& model_file, float threshold,
    bool recursive, opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness,
    opencv_yolov5::Engine engine = opencv_yolov5::Engine::opencv);

// Null when the two identities match, otherwise a sentence naming every field that differs.
std::optional<std::string> identity_mismatch(const RunIdentity& saved, const RunIdentity& now);

// The fields in which two identities differ, each with both values as text.
struct IdentityDifference {
  std::string field;  // "folder", "model", "threshold", "subfolders", "scoring" or "engine"
  std::string first, second;
};
std::vector<IdentityDifference> identity_differences(const RunIdentity& first,
                                                     const RunIdentity& second);

// The threshold as the identity's texts give it: the shortest decimal that reads back as it.
std::string threshold_text(float threshold);

}  // namespace veldari::longrun
