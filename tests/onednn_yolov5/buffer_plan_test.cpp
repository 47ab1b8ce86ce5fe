// The arena placement: buffers alive at once never share bytes; buffers never alive at once do.

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "onednn_yolov5/buffer_plan.hpp"

namespace o = veldari::onednn_yolov5;

namespace {

bool lives_overlap(const o::BufferLife& a, const o::BufferLife& b) {
  return a.first <= b.last && b.first <= a.last;
}

void expect_sound(const std::vector<o::BufferLife>& buffers, const o::BufferPlan& plan) {
  ASSERT_EQ(plan.offsets.size(), buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    EXPECT_EQ(plan.offsets[i] % 64, 0u);
    if (buffers[i].bytes > 0) {
      EXPECT_LE(plan.offsets[i] + buffers[i].bytes, plan.total);
    }
    for (std::size_t j = i + 1; j < buffers.size(); ++j) {
      if (buffers[i].bytes == 0 || buffers[j].bytes == 0) continue;
      if (!lives_overlap(buffers[i], buffers[j])) continue;
      const bool apart = plan.offsets[i] + buffers[i].bytes <= plan.offsets[j] ||
                         plan.offsets[j] + buffers[j].bytes <= plan.offsets[i];
      EXPECT_TRUE(apart) << "buffers " << i << " and " << j << " share bytes while both alive";
    }
  }
}

}  // namespace

TEST(BufferPlan, AChainReusesTwoSlots) {
  // Each step reads the previous tensor and writes the next: two buffers' room serves all.
  std::vector<o::BufferLife> chain;
  for (int s = 0; s < 6; ++s) chain.push_back({1000, s, s + 1});
  const auto plan = o::plan_buffers(chain);
  expect_sound(chain, plan);
  EXPECT_EQ(plan.total, 2 * 1024u);
}

TEST(BufferPlan, SharedStepMeansSeparateBytes) {
  // The last reader of one buffer and the writer of the next are the same step: no sharing.
  const std::vector<o::BufferLife> two{{64, 0, 3}, {64, 3, 5}, {0, 0, 9}};
  const auto plan = o::plan_buffers(two);
  expect_sound(two, plan);
  EXPECT_EQ(plan.total, 128u);
}

TEST(BufferPlan, RandomLivesNeverCollide) {
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<o::BufferLife> buffers;
    std::size_t alive_sum = 0;
    for (int i = 0; i < 40; ++i) {
      const int first = static_cast<int>(rng() % 30);
      buffers.push_back(
          {(rng() % 5 == 0) ? 0u : 1 + rng() % 5000, first, first + static_cast<int>(rng() % 8)});
      alive_sum += buffers.back().bytes + 64;
    }
    const auto plan = o::plan_buffers(buffers);
    expect_sound(buffers, plan);
    EXPECT_LE(plan.total, alive_sum);
  }
}
