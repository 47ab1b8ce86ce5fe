#include "longrun/interrupt.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

// Each test runs in a process of its own (ctest), so the handlers installed here stay here.
TEST(Interrupt, FirstSignalIsNotedAndTheNextOneTakesItsDefaultCourse) {
  namespace lr = veldari::longrun;
  const auto handler_of = [](int signal) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler;
  };
  EXPECT_FALSE(lr::interrupted());
  lr::install_interrupt_handlers();
  EXPECT_NE(handler_of(SIGTERM), SIG_DFL);
  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(lr::interrupted());
  EXPECT_EQ(lr::interrupt_signal(), SIGTERM);
  EXPECT_EQ(handler_of(SIGTERM), SIG_DFL);
  // A later signal of the other kind is caught too but does not replace the first.
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(lr::interrupt_signal(), SIGTERM);
  EXPECT_EQ(handler_of(SIGINT), SIG_DFL);
}

// A run that cannot finish its images in hand (a library stuck in a loop) still ends after the
// grace time: as the signal would have ended it, with a line that says so.
TEST(Interrupt, TheFirstSignalEndsTheProgramAfterTheGraceTime) {
  namespace lr = veldari::longrun;
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    lr::install_interrupt_handlers("stopping\n", "ending now\n", std::chrono::seconds(1));
    std::raise(SIGTERM);
    for (volatile bool stuck = true; stuck;) {
    }
    ::_exit(0);
  }
  ::close(err[1]);
  const auto status = veldari::test::wait_or_kill(child, std::chrono::seconds(10));
  char said[64] = {};
  const ssize_t got = ::read(err[0], said, sizeof said - 1);
  ::close(err[0]);
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  ASSERT_GT(got, 0);
  EXPECT_STREQ(said, "stopping\nending now\n");
}
