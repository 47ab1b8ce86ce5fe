#pragma once
// The MegaDetector batch file of the stored results, as both front ends write it.

#include <chrono>
#include <filesystem>
#include <string>

#include "exports/md_json.hpp"
#include "main/app_state.hpp"
#include "main/checked_exports.hpp"
#include "util/error.hpp"

namespace veldari::main {

// The detection time written into the MegaDetector file: now, or the time given in seconds
// by SOURCE_DATE_EPOCH, so that a run can be reproduced byte for byte.
std::chrono::system_clock::time_point md_completion_time();

// Writes the MegaDetector batch file of the stored results, naming `detector` (the model
// file's name), with what `options` adds to each image and what `choice` says of the results
// (with `checks`). Results opened from a batch file are written as that file with the choice
// applied (checks::apply_to_batch), every field of its writer kept; a file changed since it
// was opened is refused.
util::Result<void> write_md_json(const AppState& state, const std::string& detector,
                                 const std::filesystem::path& file,
                                 const exports::MdOptions& options = {},
                                 const ExportChoice& choice = {}, const CheckList& checks = {});

}  // namespace veldari::main
