// The head's loops against element-by-element definitions.

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "onednn_yolov5/plain_ops.hpp"

namespace o = veldari::onednn_yolov5;
using o::Shape;

namespace {

// iota(24) holds 1 to 24, so no two elements are equal and one taken from the wrong place shows
// up. Whole numbers this small are exact in float.
std::vector<float> iota(std::int64_t n, float from = 1.0f) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), from);
  return v;
}

}  // namespace

TEST(PlainOps, BroadcastShapes) {
  struct Case {
    Shape a, b;
    std::optional<Shape> out;
  };
  const Case cases[] = {
      {{1, 3, 4, 8}, {1, 3, 4, 8}, Shape{1, 3, 4, 8}}, {{1, 3, 4, 8}, {}, Shape{1, 3, 4, 8}},
      {{1, 3, 4, 2}, {1, 1, 4, 2}, Shape{1, 3, 4, 2}}, {{3, 1}, {1, 5}, Shape{3, 5}},
      {{4, 2}, {1, 3, 1, 2}, Shape{1, 3, 4, 2}},       {{3, 4}, {2, 4}, std::nullopt},
  };
  // Shapes line up at their last axis and absent leading axes count as 1: {4, 2} against {1, 3, 1,
  // 2} is read as {1, 1, 4, 2}. {3, 4} and {2, 4} have no common shape, because 3 and 2 differ and
  // neither is 1.
  for (const auto& c : cases) EXPECT_EQ(o::broadcast_shape(c.a, c.b), c.out);
}

TEST(PlainOps, BinaryBroadcastsAsNumpy) {
  // a: 2x3x4, b: 3x1 -> out[i][j][k] = a[i][j][k] - b[j]
  const Shape sa{2, 3, 4}, sb{3, 1};
  const auto a = iota(24), b = iota(3, 10.0f);
  std::vector<float> out(24);
  o::binary(o::BinaryOp::sub, a.data(), sa, b.data(), sb, out.data(), *o::broadcast_shape(sa, sb));
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      for (int k = 0; k < 4; ++k) {
        // Row-major offset. For i=1, j=2, k=3 it is 23, where 24 - 12 gives 12.
        const int at = (i * 3 + j) * 4 + k;
        EXPECT_EQ(out[at], a[at] - b[j]) << i << j << k;
      }
    }
  }
  // A scalar operand.
  std::vector<float> q(24);
  // An empty shape means one element, so only b[0], the 10, takes part although b holds three
  // values.
  o::binary(o::BinaryOp::div, a.data(), sa, b.data(), Shape{}, q.data(), sa);
  EXPECT_EQ(q[23], 24.0f / 10.0f);
}

TEST(PlainOps, TransposeMovesEachElement) {
  const Shape shape{2, 3, 4};
  const auto in = iota(24);
  const std::vector<std::int64_t> perm{1, 2, 0};
  // perm[d] is the input axis that becomes output axis d, so the sizes 2, 3, 4 are picked in the
  // order 3, 4, 2.
  EXPECT_EQ(o::transposed_shape(shape, perm), (Shape{3, 4, 2}));
  std::vector<float> out(24);
  o::transpose(in.data(), shape, perm, out.data());
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Element [i][j][k] moves to [j][k][i]: for 1, 0, 2 the 15 at offset 14 lands at offset 5.
      for (int k = 0; k < 4; ++k) EXPECT_EQ(out[(j * 4 + k) * 2 + i], in[(i * 3 + j) * 4 + k]);
    }
  }
}

TEST(PlainOps, SliceRangesAsOnnx) {
  struct Case {
    std::int64_t size, start, end, step;
    // In the order start, step, count.
    o::SliceRange want;
  };
  const Case cases[] = {
      {8, 0, 2, 1, {0, 1, 2}},
      {8, 4, 1000000, 1, {4, 1, 4}},      // an end past the size is clamped
      {8, -3, -1, 1, {5, 1, 2}},          // negative bounds count from the end
      {8, 1, 8, 3, {1, 3, 3}},            // 1, 4, 7
      {8, -1, -1000000, -1, {7, -1, 8}},  // the whole axis backwards
      {8, 5, 2, 1, {5, 1, 0}},            // empty
  };
  for (const auto& c : cases) {
    const auto r = o::slice_range(c.size, c.start, c.end, c.step);
    EXPECT_EQ(r.count, c.want.count) << c.start << ":" << c.end << ":" << c.step;
    // An empty range selects nothing, so its start and step are left open.
    if (r.count > 0) {
      EXPECT_EQ(r.start, c.want.start);
      EXPECT_EQ(r.step, c.want.step);
    }
  }
  // [1, 3, 5..8) of a 1x3x2x8 tensor along the last axis.
  const Shape shape{1, 3, 2, 8};
  const auto in = iota(48);
  std::vector<o::SliceRange> ranges{{0, 1, 1}, {0, 1, 3}, {0, 1, 2}, {5, 1, 3}};
  std::vector<float> out(18);
  o::slice(in.data(), shape, ranges, out.data());
  // Each input row of 8 gives 3 values: out[3] opens the second row, and out[17] closes the sixth
  // at 5 * 8 + 7 = 47.
  EXPECT_EQ(out[0], in[5]);
  EXPECT_EQ(out[3], in[8 + 5]);
  EXPECT_EQ(out[17], in[47]);
}

TEST(PlainOps, PlaceAlongJoinsParts) {
  // Two 2x1x2 and 2x2x2 parts joined along axis 1 into 2x3x2.
  const auto a = iota(4), b = iota(8, 100.0f);
  std::vector<float> out(12, 0.0f);
  // The 0 here and the 1 below are positions along axis 1: the second part starts where the first,
  // of size 1, ends.
  o::place_along(a.data(), {2, 1, 2}, 1, 0, out.data(), {2, 3, 2});
  o::place_along(b.data(), {2, 2, 2}, 1, 1, out.data(), {2, 3, 2});
  EXPECT_EQ(out, (std::vector<float>{1, 2, 100, 101, 102, 103, 3, 4, 104, 105, 106, 107}));
}
