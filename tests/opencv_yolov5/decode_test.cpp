// Row decoding and the confidence filter, on hand-made output tensors.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "opencv_yolov5/decode.hpp"

namespace y = veldari::opencv_yolov5;

namespace {
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// The first row sets the column count, so the rows must all be of one length: a shorter one would
// be read past its end. An empty list throws in at(0).
cv::Mat rows_tensor(const std::vector<std::vector<float>>& rows) {
  const int sizes[] = {1, static_cast<int>(rows.size()), static_cast<int>(rows.at(0).size())};
  cv::Mat m(3, sizes, CV_32F);
  for (int r = 0; r < sizes[1]; ++r) {
    for (int c = 0; c < sizes[2]; ++c) m.at<float>(0, r, c) = rows[r][c];
  }
  return m;
}
}  // namespace

TEST(Decode, RowTable) {
  struct Case {
    const char* name;
    std::vector<float> row;  // cx, cy, w, h, objectness, class scores...
    // In the order x, y, width, height, class index, confidence, where x and y are the top left
    // corner. The plain box gives (500 - 100) / 1000 = 0.4 and (250 - 50) / 500 = 0.4.
    y::YoloDetection expected;
  };
  // Input 1000 x 500, so fractions are easy to read.
  const std::vector<Case> cases = {
      {"plain box",
       {500, 250, 200, 100, 0.9f, 0.1f, 0.7f, 0.2f},
       {0.4f, 0.4f, 0.2f, 0.2f, 1, 0.9f}},
      {"past the left and top edges keeps its size",
       {50, 20, 200, 100, 0.5f, 1, 0, 0},
       {0.0f, 0.0f, 0.2f, 0.2f, 0, 0.5f}},
      {"past the right edge is not cut",
       {950, 250, 200, 100, 0.5f, 0, 0, 1},
       {0.85f, 0.4f, 0.2f, 0.2f, 2, 0.5f}},
      {"larger than the image",
       {500, 250, 3000, 2000, 0.5f, 0, 0, 0},
       {0.0f, 0.0f, 1.0f, 1.0f, 0, 0.5f}},
      {"NaN coordinates become 0",
       {NaN, 250, NaN, 100, 0.5f, 0, 0, 0},
       {0.0f, 0.4f, 0.0f, 0.2f, 0, 0.5f}},
      {"infinite sizes clamp",
       {500, 250, Inf, -Inf, 0.5f, 0, 0, 0},
       {0.0f, 1.0f, 1.0f, 0.0f, 0, 0.5f}},
      {"all class scores negative",
       {500, 250, 200, 100, 0.5f, -0.1f, -0.2f, -0.3f},
       {0.4f, 0.4f, 0.2f, 0.2f, 0, 0.5f}},
      {"all class scores zero",
       {500, 250, 200, 100, 0.5f, 0, 0, 0},
       {0.4f, 0.4f, 0.2f, 0.2f, 0, 0.5f}},
      {"tie gives the lower index",
       {500, 250, 200, 100, 0.5f, 0.1f, 0.6f, 0.6f},
       {0.4f, 0.4f, 0.2f, 0.2f, 1, 0.5f}},
      {"NaN score never wins",
       {500, 250, 200, 100, 0.5f, NaN, 0.2f, NaN},
       {0.4f, 0.4f, 0.2f, 0.2f, 1, 0.5f}},
      {"objectness alone is the confidence",
       {500, 250, 200, 100, 0.9f, 0.01f, 0.1f, 0.0f},
       {0.4f, 0.4f, 0.2f, 0.2f, 1, 0.9f}},
      {"objectness is not clamped",
       {500, 250, 200, 100, 1.5f, 0, 0, 0},
       {0.4f, 0.4f, 0.2f, 0.2f, 0, 1.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The four numbers are clamped to 0..1 one by one, not as a box. At the right edge x is (950 -
    // 100) / 1000 = 0.85 and the width stays 0.2, though they add up to 1.05. A height of -Inf
    // puts the top at +Inf, which becomes 1, and the height itself becomes 0.
    auto r = y::decode_output(rows_tensor({c.row}), cv::Size(1000, 500));
    ASSERT_TRUE(r) << r.error().message;
    // Checked with ASSERT because front() on an empty vector is undefined.
    ASSERT_EQ(r->size(), 1u);
    const y::YoloDetection& d = r->front();
    EXPECT_FLOAT_EQ(d.x, c.expected.x);
    EXPECT_FLOAT_EQ(d.y, c.expected.y);
    EXPECT_FLOAT_EQ(d.width, c.expected.width);
    EXPECT_FLOAT_EQ(d.height, c.expected.height);
    EXPECT_EQ(d.class_index, c.expected.class_index);
    // Compared exactly, unlike the coordinates: objectness passes through without arithmetic.
    EXPECT_EQ(d.confidence, c.expected.confidence);
  }
}

TEST(Decode, FiveColumnsAndRowOrder) {
  // Five columns leave no class scores, so each row falls back to class 0.
  auto r = y::decode_output(
      rows_tensor({{100, 100, 10, 10, 0.2f}, {200, 200, 10, 10, NaN}, {300, 300, 10, 10, 0.7f}}),
      cv::Size(1000, 1000));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);  // every row is a candidate
  EXPECT_EQ((*r)[0].confidence, 0.2f);
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan((*r)[1].confidence));
  EXPECT_EQ((*r)[2].confidence, 0.7f);
  for (const auto& d : *r) EXPECT_EQ(d.class_index, 0u);
}

TEST(ConfidenceFilter, KeepsEqualityDropsNaNKeepsOrder) {
  std::vector<y::YoloDetection> in;
  // The floats directly next to 0.3f on either side. Any tolerance in the comparison would let the
  // lower one in or keep the upper one out.
  const float above = std::nextafter(0.3f, 1.0f), below = std::nextafter(0.3f, 0.0f);
  for (const float c : {0.5f, 0.3f, NaN, above, below, 0.9f}) {
    y::YoloDetection d;
    d.confidence = c;
    in.push_back(d);
  }
  const auto out = y::filter_by_confidence(in, 0.3f);
  std::vector<float> kept;
  for (const auto& d : out) kept.push_back(d.confidence);
  // Comparing whole vectors checks the count, the values and the order at once.
  EXPECT_EQ(kept, (std::vector<float>{0.5f, 0.3f, above, 0.9f}));
}
