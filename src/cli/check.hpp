#pragma once
// --check: every check a run of veldari-detect makes before its first image, made without the
// run, so that a batch system can be told before it queues anything (veldari-slurm).

#include "cli/options.hpp"
#include "main/host.hpp"
#include "main/process_run.hpp"
#include "util/error.hpp"

namespace veldari::cli {

// The outputs take their files, the checkpoint (if one is given and exists) belongs to this
// run, FOLDER can be listed and the model loads, as the run would find each; the first that
// fails gives its reason, word for word the run's. Nothing is written or left behind.
util::Result<void> check_run(const Options& options, const main::RunRequest& request,
                             main::Host& host);

}  // namespace veldari::cli
