// Non-maximum suppression: order, the every-earlier-candidate rule, and the overlap edge cases.

#include <algorithm>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "opencv_yolov5/suppression.hpp"

namespace y = veldari::opencv_yolov5;

namespace {
// A candidate tagged by its class index, so that results can be compared by tag.
y::YoloDetection box(float x, float y, float w, float h, float confidence, std::uint32_t tag) {
  return y::YoloDetection{x, y, w, h, tag, confidence};
}

std::vector<std::uint32_t> tags(const std::vector<y::YoloDetection>& ds) {
  std::vector<std::uint32_t> out;
  for (const auto& d : ds) out.push_back(d.class_index);
  return out;
}
}  // namespace

TEST(Suppression, Table) {
  struct Case {
    const char* name;
    std::vector<y::YoloDetection> in;
    float threshold;
    std::vector<std::uint32_t> kept;  // tags, in result order
  };
  const std::vector<Case> cases = {
      {"empty", {}, 0.45f, {}},
      {"sorted from the highest confidence",
       {box(0, 0, .1f, .1f, .2f, 0), box(.5f, 0, .1f, .1f, .9f, 1), box(0, .5f, .1f, .1f, .5f, 2)},
       0.45f,
       {1, 2, 0}},
      // B is A and C side by side (IoU 0.5 with each); A and C only touch. C falls to B
      // although B was itself dropped.
      {"chain A-B-C",
       {box(0, 0, .5f, .1f, .9f, 0), box(0, 0, 1, .1f, .8f, 1), box(.5f, 0, .5f, .1f, .7f, 2)},
       0.45f,
       {0}},
      {"equal confidences: the later row first and kept",
       {box(0, 0, .5f, .5f, .6f, 0), box(.01f, 0, .5f, .5f, .6f, 1)},
       0.45f,
       {1}},
      {"equal confidences, no overlap: reverse row order",
       {box(0, 0, .1f, .1f, .6f, 0), box(.5f, 0, .1f, .1f, .6f, 1), box(0, .5f, .1f, .1f, .6f, 2)},
       0.45f,
       {2, 1, 0}},
      // Two unit-height boxes of width 0.5 sharing 0.25: IoU = 0.25 / 0.75 = 1/3 in floats.
      {"overlap exactly at the threshold keeps both",
       {box(0, 0, .5f, 1, .9f, 0), box(.25f, 0, .5f, 1, .8f, 1)},
       0.25f / 0.75f,
       {0, 1}},
      {"overlap just above the threshold suppresses",
       {box(0, 0, .5f, 1, .9f, 0), box(.25f, 0, .5f, 1, .8f, 1)},
       std::nextafter(0.25f / 0.75f, 0.0f),
       {0}},
      {"zero-area boxes at one point never suppress",
       {box(.3f, .3f, 0, 0, .9f, 0), box(.3f, .3f, 0, 0, .8f, 1)},
       0.0f,
       {0, 1}},
      {"a zero-area box inside another does not suppress it",
       {box(.3f, .3f, 0, 0, .9f, 0), box(.2f, .2f, .2f, .2f, .8f, 1)},
       0.0f,
       {0, 1}},
      {"classes are ignored",
       {box(0, 0, .5f, .5f, .7f, 2), box(0, 0, .5f, .5f, .9f, 0)},
       0.45f,
       {0}},
      {"side by side, not touching",
       {box(0, 0, .2f, .2f, .9f, 0), box(.3f, 0, .2f, .2f, .8f, 1)},
       0.0f,
       {0, 1}},
      {"edges touching: overlap 0",
       {box(0, 0, .25f, .25f, .9f, 0), box(.25f, 0, .25f, .25f, .8f, 1)},
       0.0f,
       {0, 1}},
      {"identical boxes, threshold 1 keeps both",
       {box(.1f, .1f, .3f, .3f, .9f, 0), box(.1f, .1f, .3f, .3f, .8f, 1)},
       1.0f,
       {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = c.in;
    EXPECT_EQ(tags(y::non_max_suppression(c.in, c.threshold)), c.kept);
    EXPECT_EQ(tags(c.in), tags(input));  // the input is left as it was
  }
}

TEST(Suppression, KeepsValuesBitForBit) {
  const std::vector<y::YoloDetection> in = {box(0.1234567f, 0.7654321f, 0.9f, 0.3f, 0.77777f, 2)};
  const auto out = y::non_max_suppression(in, 0.45f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, in[0].x);
  EXPECT_EQ(out[0].y, in[0].y);
  EXPECT_EQ(out[0].width, in[0].width);
  EXPECT_EQ(out[0].height, in[0].height);
  EXPECT_EQ(out[0].confidence, in[0].confidence);
  EXPECT_EQ(out[0].class_index, 2u);
}

namespace {
// The rule as written, pair by pair: the reference for long candidate lists, which
// non_max_suppression handles through a spatial index.
std::vector<y::YoloDetection> reference_suppression(std::vector<y::YoloDetection> c, float t) {
  std::stable_sort(c.begin(), c.end(),
                   [](const auto& a, const auto& b) { return a.confidence < b.confidence; });
  std::reverse(c.begin(), c.end());
  std::vector<y::YoloDetection> kept;
  for (std::size_t i = 0; i < c.size(); ++i) {
    bool drop = false;
    for (std::size_t j = 0; j < i; ++j) {
      const auto &a = c[i], &b = c[j];
      const float iw = std::max(0.0f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
      const float ih =
          std::max(0.0f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
      const float inter = iw * ih;
      if (inter / (a.width * a.height + b.width * b.height - inter) > t) drop = true;
    }
    if (!drop) kept.push_back(c[i]);
  }
  return kept;
}
}  // namespace

TEST(Suppression, LongListsMatchThePairwiseRule) {
  struct Case {
    const char* name;
    int count;
    float max_size;
    int confidence_levels;  // few levels: many ties
    float threshold;
  };
  const std::vector<Case> cases = {
      {"small boxes", 3000, 0.05f, 1000, 0.45f}, {"clustered ties", 2000, 0.2f, 3, 0.45f},
      {"large boxes", 800, 1.0f, 50, 0.45f},     {"mixed sizes, threshold 0", 1500, 0.6f, 20, 0.0f},
      {"threshold 1", 500, 0.3f, 5, 1.0f},
  };
  cv::RNG rng(99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<y::YoloDetection> in;
    for (int i = 0; i < c.count; ++i) {
      y::YoloDetection d;
      // Some boxes reach past the right or bottom edge, some have zero width or height, some
      // sit exactly on the grid's cell boundaries.
      d.x = rng.uniform(0, 8) == 0 ? static_cast<float>(rng.uniform(0, 32)) / 32.0f
                                   : rng.uniform(0.0f, 1.0f);
      d.y = rng.uniform(0.0f, 1.0f);
      d.width = rng.uniform(0, 20) == 0 ? 0.0f : rng.uniform(0.0f, c.max_size);
      d.height = rng.uniform(0, 20) == 0 ? 0.0f : rng.uniform(0.0f, c.max_size);
      d.confidence = static_cast<float>(rng.uniform(0, c.confidence_levels)) /
                     static_cast<float>(c.confidence_levels);
      d.class_index = static_cast<std::uint32_t>(i);  // the row, to compare identities
      in.push_back(d);
    }
    // Exact duplicates of earlier boxes, as overlapping anchors give.
    for (int i = 0; i < c.count / 10; ++i) in.push_back(in[rng.uniform(0, c.count)]);

    const auto expected = reference_suppression(in, c.threshold);
    const auto got = y::non_max_suppression(in, c.threshold);
    EXPECT_EQ(tags(got), tags(expected));
    EXPECT_GT(expected.size(), 1u);
    EXPECT_LT(expected.size(), in.size());
  }
}
