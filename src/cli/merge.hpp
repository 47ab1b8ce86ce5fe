#pragma once
// `veldari-detect merge FOLDER PART... [--csv F] [--json F] [--md-json F]`: the files of one
// run over FOLDER from the parts of its shards (see longrun/merge.hpp).

#include <ostream>

namespace veldari::cli {

// Runs the merge command; `argv[0]` is "merge". Returns the exit status: 0 when every file
// was written, 1 when the parts do not make up the run (nothing is written then) or a file
// could not be written, 2 for a usage error.
int merge_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace veldari::cli
