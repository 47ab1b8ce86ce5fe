/*
 * Tries two paths derived from the caller's executable and returns the first that is a regular
 * file this process may execute.
 */
#include "detect_worker/worker_program.hpp"

#include <unistd.h>

#include <system_error>

#include "build_info.hpp"

namespace veldari::detect_worker {

namespace fs = std::filesystem;

std::optional<fs::path> worker_program_for(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  for (const fs::path& candidate :
       {dir.parent_path() / build_info::WORKER_INSTALL_DIR / build_info::WORKER_PROGRAM,
        dir / build_info::WORKER_PROGRAM}) {
    // With the error code, a path that cannot be examined counts as no match instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace veldari::detect_worker
