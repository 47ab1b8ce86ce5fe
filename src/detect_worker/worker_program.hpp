#pragma once
// Where the detector's worker program is installed, for a run that starts worker processes.

#include <filesystem>
#include <optional>

namespace veldari::detect_worker {

// The worker program for a program at `executable`: PREFIX/libexec/veldari-detector/ when
// installed, else beside it (a build tree). None when neither has it.
std::optional<std::filesystem::path> worker_program_for(const std::filesystem::path& executable);

}  // namespace veldari::detect_worker
