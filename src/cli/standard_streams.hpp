#pragma once
// Standard output and error as a pipeline or a script leaves them: a reader that has gone
// (`veldari-detect -v ... | head -1`) or a descriptor closed at the start (`>&- 2>&-`).

namespace veldari::cli {

// A write to a pipe without a reader fails (EPIPE) instead of ending the process with SIGPIPE:
// the stream that failed writes nothing more and the run goes on to write its files. Standard
// input, output and error that are not open are opened on /dev/null, so that no file the run
// opens later takes their numbers and receives what was meant for the terminal.
void keep_standard_streams();

}  // namespace veldari::cli
