#include "main/eta_estimator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace veldari::main {
namespace {

using namespace std::chrono_literals;
using Clock = EtaEstimator::Clock;

// A clock that returns the given offsets from a fixed origin, one per call.
EtaEstimator::Now scripted(std::vector<Clock::duration> offsets) {
  auto shared = std::make_shared<std::vector<Clock::duration>>(std::move(offsets));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next] {
    const auto origin = Clock::time_point{} + 1000h;
    return origin + shared->at((*next)++);
  };
}

TEST(EtaEstimator, NoEstimateBeforeTwoStarts) {
  EtaEstimator eta(100, 10, scripted({0ms, 5s}));
  EXPECT_FALSE(eta.estimate());
  eta.record_start();
  EXPECT_FALSE(eta.estimate());
  eta.record_start();
  ASSERT_TRUE(eta.estimate());
  EXPECT_EQ(*eta.estimate(), 8 * 5000ms);  // 10 - 2 images not started, 5 s each
}

TEST(EtaEstimator, UpperMedianOfTheGaps) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> starts;
    std::chrono::milliseconds per_image;
  };
  const std::vector<Case> cases = {
      // gaps 1, 5, 2 -> sorted 1 2 5, middle 2
      {"odd count", {0ms, 1s, 6s, 8s}, 2000ms},
      // gaps 1, 4, 2, 3 -> sorted 1 2 3 4, position 2 is the upper middle 3
      {"even count takes the upper middle", {0ms, 1s, 5s, 7s, 10s}, 3000ms},
      // sub-millisecond parts are cut, not rounded
      {"whole milliseconds", {0ns, 1999999us}, 1999ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t total = 1000;
    EtaEstimator eta(100, total, scripted(c.starts));
    for (std::size_t i = 0; i < c.starts.size(); ++i) eta.record_start();
    ASSERT_TRUE(eta.estimate());
    EXPECT_EQ(*eta.estimate(), c.per_image * static_cast<long>(total - c.starts.size()));
  }
}

// The detectors fill up at a run's start: their first images are handed out at once, and the
// typical gap is no time until the starts that follow finished images outnumber them. Until
// then there is no estimate, never one of 0 s.
TEST(EtaEstimator, NoEstimateWhileTheTypicalGapIsNoTime) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> starts;
    std::optional<std::chrono::milliseconds> per_image;
  };
  const std::vector<Case> cases = {
      {"five handed at once", {0s, 0s, 0s, 0s, 0s}, std::nullopt},
      {"then two a second apart", {0s, 0s, 0s, 0s, 0s, 1s, 2s}, std::nullopt},
      // gaps 0 0 0 0 1 1 1 1 -> position 4 is 1 s
      {"as many real gaps as none", {0s, 0s, 0s, 0s, 0s, 1s, 2s, 3s, 4s}, 1000ms},
      {"a gap that goes back counts as none", {10s, 3s}, std::nullopt},
      {"under a millisecond is no time either", {0ns, 400us, 800us}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t total = 100;
    EtaEstimator eta(100, total, scripted(c.starts));
    for (std::size_t i = 0; i < c.starts.size(); ++i) eta.record_start();
    if (!c.per_image) {
      EXPECT_FALSE(eta.estimate());
      continue;
    }
    ASSERT_TRUE(eta.estimate());
    EXPECT_EQ(*eta.estimate(), *c.per_image * static_cast<long>(total - c.starts.size()));
  }
}

TEST(EtaEstimator, KeepsOnlyTheLastHundredStarts) {
  // 60 slow images (10 s apart), then 60 fast ones (1 s apart).
  std::vector<Clock::duration> starts;
  Clock::duration t{};
  for (int i = 0; i < 60; ++i, t += 10s) starts.push_back(t);
  for (int i = 0; i < 60; ++i, t += 1s) starts.push_back(t);
  EtaEstimator eta(100, 1000, scripted(starts));
  for (std::size_t i = 0; i < starts.size(); ++i) eta.record_start();
  EXPECT_EQ(eta.count(), 120u);
  ASSERT_TRUE(eta.estimate());
  // Held: starts 20..119 -> 99 gaps: 39 of 10 s, 1 step of 10 s, 59 of 1 s; sorted, position 49
  // falls among the 1 s gaps. Without the window (119 gaps: 60 of 10 s) it would be 10 s.
  EXPECT_EQ(*eta.estimate(), (1000 - 120) * 1000ms);
}

TEST(EtaEstimator, NoEstimateOnceEveryImageStarted) {
  EtaEstimator eta(100, 3, scripted({0s, 1s, 2s, 3s}));
  eta.record_start();
  eta.record_start();
  ASSERT_TRUE(eta.estimate());
  EXPECT_EQ(*eta.estimate(), 1000ms);
  eta.record_start();  // count == N
  EXPECT_FALSE(eta.estimate());
  eta.record_start();  // count > N
  EXPECT_FALSE(eta.estimate());
}

}  // namespace
}  // namespace veldari::main
