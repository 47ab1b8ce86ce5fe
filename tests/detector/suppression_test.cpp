// Non-maximum suppression: order, the every-earlier-candidate rule, and the overlap edge cases.

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "opencv_yolov5/model.hpp"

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
