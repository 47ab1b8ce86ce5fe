/*
 * Checks how RunControl tracks overlapping runs through the values begin() returns: when the
 * listener is told, and which runs a stop request reaches.
 */
#include "main/run_control.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace veldari::main {
namespace {

TEST(RunControl, TheListenerHearsTheFirstStartAndTheLastEnd) {
  RunControl control;
  std::vector<bool> heard;
  control.set_activity_listener([&heard](bool running) { heard.push_back(running); });
  EXPECT_FALSE(control.status().running);
  const auto a = control.begin();
  const auto b = control.begin();
  // Two begins, one call: the listener hears only changes between idle and busy, so ending `a`
  // while `b` goes on adds nothing.
  EXPECT_EQ(heard, std::vector<bool>{true});
  control.end(a);
  EXPECT_TRUE(control.status().running);
  control.end(b);
  control.end(b);  // a second end of one run changes nothing
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));
  EXPECT_FALSE(control.status().running);
}

TEST(RunControl, StopReachesTheRunsGoingOnButNotLaterOnes) {
  RunControl control;
  const auto a = control.begin();
  control.set_counts(a, 7, 20);
  EXPECT_EQ(control.status().done, 7u);
  EXPECT_EQ(control.status().total, 20u);
  EXPECT_FALSE(control.stop_requested(a));
  control.request_stop();
  EXPECT_TRUE(control.stop_requested(a));
  const auto b = control.begin();
  // `b` began after the request, so it carries on although `a` was told to stop.
  EXPECT_FALSE(control.stop_requested(b));
  control.end(a);
  control.end(b);
  // Ending a run also clears its stop request.
  EXPECT_FALSE(control.stop_requested(a));
}

}  // namespace
}  // namespace veldari::main
