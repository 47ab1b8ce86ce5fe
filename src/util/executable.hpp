#pragma once
// The running program's own file, from which the programs find what is installed beside them.

#include <filesystem>
#include <optional>

namespace veldari::util {

// The running program's own file (from /proc/self/exe), if the system tells.
std::optional<std::filesystem::path> current_executable();

}  // namespace veldari::util
