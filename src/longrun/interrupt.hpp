#pragma once
// Ctrl-C for long runs: the first SIGINT or SIGTERM only asks the run to stop after the image
// in hand, so that its checkpoint can be written; a second one ends the program at once.

namespace veldari::longrun {

void install_interrupt_handlers();

// True once SIGINT or SIGTERM has arrived (safe to poll from any thread).
bool interrupted();

// The signal that arrived first, or 0.
int interrupt_signal();

}  // namespace veldari::longrun
