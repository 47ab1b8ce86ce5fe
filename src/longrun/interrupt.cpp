#include "longrun/interrupt.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace veldari::longrun {
namespace {

volatile std::sig_atomic_t received = 0;

// The notice, copied before the handlers are installed: the handler may only write it.
char notice_text[1024];
std::size_t notice_size = 0;

extern "C" void on_interrupt(int signal) {
  if (received != 0) return;
  received = signal;
  const int saved = errno;
  // Async-signal-safe; a closed or full standard error only loses the notice.
  for (std::size_t done = 0; done < notice_size;) {
    const ssize_t n = ::write(STDERR_FILENO, notice_text + done, notice_size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  errno = saved;
}

}  // namespace

void install_interrupt_handlers(std::string_view notice) {
  notice_size = std::min(notice.size(), sizeof notice_text);
  std::memcpy(notice_text, notice.data(), notice_size);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND: the next signal of the same kind takes its default course (the user who
  // presses Ctrl-C twice does not want to wait); SA_RESTART keeps file reads and writes going.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return received != 0; }

int interrupt_signal() { return received; }

}  // namespace veldari::longrun
