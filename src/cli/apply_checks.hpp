#pragma once
// `veldari-detect apply-checks BATCH.json CHECKS OUT.json`: the checks made on the desktop's
// review screen (its checks journal) put into a MegaDetector batch file, so that they can feed
// a cluster's merge or any reader of the format.

#include <ostream>

namespace veldari::cli {

inline constexpr const char* APPLY_CHECKS_COMMAND = "apply-checks";

// Runs the subcommand; `argv[0]` is its name. Returns the exit status: 0 written, 1 refused or
// failed (the reason on `err`), 2 a usage error.
int apply_checks_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace veldari::cli
