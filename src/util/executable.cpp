/*
 * Resolves the /proc/self/exe link to find the running program, returning nothing when the link
 * cannot be read.
 */
#include "util/executable.hpp"

#include <system_error>

namespace veldari::util {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace veldari::util
