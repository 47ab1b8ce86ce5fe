#pragma once
// Ctrl-C for long runs: the first SIGINT or SIGTERM only asks the run to stop after the image
// in hand, so that its checkpoint can be written; a second one ends the program at once, and so
// does the first when the program has not ended within a grace time of it.

#include <chrono>
#include <string_view>

namespace veldari::longrun {

// How long the images in hand may take after the first signal: a pass of the shipped model
// takes up to 18 s, and at most W + 2 images are in hand with W detectors. Past it, the program
// ends as a second signal would have ended it (the checkpoint keeps its last save), so that a
// scheduler's SIGTERM always ends a run, even one stuck in a library.
inline constexpr std::chrono::seconds STOP_GRACE{120};

// `notice` (a whole line) is written to standard error the moment the first signal arrives, so
// that the user knows at once that the run is stopping, however long the images in hand take.
// `ending` (a whole line) is written when the grace time has passed.
void install_interrupt_handlers(std::string_view notice = {}, std::string_view ending = {},
                                std::chrono::seconds grace = STOP_GRACE);

// True once SIGINT or SIGTERM has arrived (safe to poll from any thread).
bool interrupted();

// The signal that arrived first, or 0.
int interrupt_signal();

}  // namespace veldari::longrun
