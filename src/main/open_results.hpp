#pragma once
// `open_results`: a MegaDetector batch file (this tool's or any other writer's) and the folder
// its relative paths are relative to, taken as the results to review and export in place of the
// latest run's.

#include <cstddef>
#include <filesystem>
#include <string>

#include "main/app_state.hpp"
#include "util/error.hpp"

namespace veldari::main {

struct OpenedResults {
  std::string folder;  // absolute
  std::size_t images = 0;
  std::size_t failed = 0;
};

// Loads the file into `state` (its failed images as failed records, each record's name in the
// file kept for its checks, the file's recommended threshold as where the review's slider
// starts). Refused, with `state` as it was, when the file cannot be read or is not a batch file
// or `folder` is no folder.
util::Result<OpenedResults> open_results(AppState& state, const std::filesystem::path& file,
                                         const std::filesystem::path& folder);

}  // namespace veldari::main
