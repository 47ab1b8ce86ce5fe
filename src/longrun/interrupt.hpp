#pragma once
// Ctrl-C for long runs: the first SIGINT or SIGTERM only asks the run to stop after the image
// in hand, so that its checkpoint can be written; a second one ends the program at once.

#include <string_view>

namespace veldari::longrun {

// `notice` (a whole line) is written to standard error the moment the first signal arrives, so
// that the user knows at once that the run is stopping, however long the images in hand take.
void install_interrupt_handlers(std::string_view notice = {});

// True once SIGINT or SIGTERM has arrived (safe to poll from any thread).
bool interrupted();

// The signal that arrived first, or 0.
int interrupt_signal();

}  // namespace veldari::longrun
