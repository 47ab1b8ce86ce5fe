#pragma once
// Merging MegaDetector batch files of disjoint image sets (per-folder runs, each written with its
// own --md-path-prefix) into one.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace veldari::exports {

// One batch document and the name it is reported under (its file).
struct MdInput {
  std::string name;
  nlohmann::ordered_json document;
};

// The merged document: the first input's `info` (with the latest detection_completion_time of
// all) and categories, and every image of every input, sorted by `file` byte by byte. Refused,
// with a reason that names the files (and the image), when an input is not a batch document,
// when two inputs differ in their detector (`detector` or `detector_metadata`) or in their
// detection categories, or when an image `file` is in more than one input.
util::Result<nlohmann::ordered_json> merge_md_documents(const std::vector<MdInput>& inputs);

}  // namespace veldari::exports
