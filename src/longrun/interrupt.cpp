#include "longrun/interrupt.hpp"

#include <csignal>

namespace veldari::longrun {
namespace {

volatile std::sig_atomic_t received = 0;

extern "C" void on_interrupt(int signal) {
  if (received == 0) received = signal;
}

}  // namespace

void install_interrupt_handlers() {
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
