#pragma once
// `veldari-detect merge-md OUT IN...`: one MegaDetector batch file from the files of several
// runs over disjoint image sets.

#include <ostream>

namespace veldari::cli {

// The subcommand's name, as the first argument of the tool.
inline constexpr const char* MERGE_MD_COMMAND = "merge-md";

// Runs the subcommand; `argv[0]` is its name. Returns the exit status: 0 written, 1 refused or
// failed (the reason on `err`), 2 a usage error.
int merge_md_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace veldari::cli
