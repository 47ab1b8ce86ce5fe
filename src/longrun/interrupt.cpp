#include "longrun/interrupt.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

namespace veldari::longrun {
namespace {

volatile std::sig_atomic_t received = 0;

// The lines, copied before the handlers are installed: a handler may only write them.
struct Line {
  char text[1024];
  std::size_t size = 0;
  void set(std::string_view line) {
    size = std::min(line.size(), sizeof text);
    // An empty view may have no data at all, which memcpy must not be given even for 0 bytes.
    if (size != 0) std::memcpy(text, line.data(), size);
  }
  // Async-signal-safe; a closed or full standard error only loses the line.
  void write() const {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(STDERR_FILENO, text + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
};
Line notice_line;
Line ending_line;
unsigned grace_seconds = 0;

extern "C" void on_interrupt(int signal) {
  if (received != 0) return;
  received = signal;
  const int saved = errno;
  notice_line.write();
  ::alarm(grace_seconds);
  errno = saved;
}

// The grace time is over: the first signal takes its default course after all.
extern "C" void on_grace_over(int) {
  ending_line.write();
  ::signal(received, SIG_DFL);
  ::raise(received);
}

}  // namespace

void install_interrupt_handlers(std::string_view notice, std::string_view ending,
                                std::chrono::seconds grace) {
  received = 0;
  notice_line.set(notice);
  ending_line.set(ending);
  grace_seconds = static_cast<unsigned>(std::max<std::int64_t>(1, grace.count()));
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: the next signal of the same kind takes its default course (the user who
  // presses Ctrl-C twice does not want to wait); SA_RESTART keeps file reads and writes going.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction over {};
  over.sa_handler = on_grace_over;
  sigemptyset(&over.sa_mask);
  over.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &over, nullptr);
}

bool interrupted() { return received != 0; }

int interrupt_signal() { return received; }

}  // namespace veldari::longrun
