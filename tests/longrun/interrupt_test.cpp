#include "longrun/interrupt.hpp"

#include <csignal>

#include <gtest/gtest.h>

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
