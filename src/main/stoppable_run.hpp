#pragma once
// The desktop's processing run: the plain run with its work kept as it goes (when a keeper is
// given), stoppable from the page, and counted for the window's close question.

#include <string>

#include "main/app_state.hpp"
#include "main/host.hpp"
#include "main/process_run.hpp"
#include "main/run_control.hpp"
#include "run_hooks/run_keeper.hpp"
#include "util/error.hpp"

namespace veldari::main {

// The rejection of a run ended by `stop_processing`.
inline constexpr const char* STOPPED_TEXT = "stopped";

// Runs `request` like run_processing. When the run is stopped through `control`, what is done
// is kept, the host hears Host::run_stopped (images done, of the run's) and the run fails with
// STOPPED_TEXT;
// nothing is stored in `state` then. A run that completes removes its kept work.
util::Result<void> run_stoppable(RunRequest request, Host& host, AppState& state,
                                 run_hooks::RunKeeper* keeper, RunControl& control);

}  // namespace veldari::main
