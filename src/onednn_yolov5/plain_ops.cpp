/*
 * Runs elementwise arithmetic, transposes, slices and joins over row-major float buffers that the
 * caller owns and sizes. Broadcasting, transposing and slicing all reduce to the same idea: a
 * stride per output dimension says how far to move in the input, and an index counter carries from
 * inner to outer dimensions. The output is written front to back, one innermost row at a time. The
 * loops check no shapes, so these must agree beforehand; broadcast_shape, transposed_shape and
 * slice_range compute the matching ones.
 */
#include "onednn_yolov5/plain_ops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace veldari::onednn_yolov5 {
namespace {

// Element strides of a row-major shape, aligned to `rank` dimensions (missing leading ones and
// broadcast dimensions get stride 0).
std::vector<std::int64_t> broadcast_strides(const Shape& shape, std::size_t rank,
                                            const Shape& out_shape) {
  // Dimensions are matched from the last one backwards. Shape {2,1,3} against an output of {2,4,3}
  // gives strides {3,0,1}: the 0 makes the same row of 3 be read four times.
  std::vector<std::int64_t> strides(rank, 0);
  std::int64_t stride = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::size_t d = shape.size() - 1 - k;
    const std::size_t o = rank - 1 - k;
    strides[o] = (shape[d] == 1 && out_shape[o] != 1) ? 0 : stride;
    stride *= shape[d];
  }
  return strides;
}

template <class Fn>
void binary_loop(Fn fn, const float* a, const Shape& a_shape, const float* b, const Shape& b_shape,
                 float* out, const Shape& out_shape) {
  const std::int64_t total = element_count(out_shape);
  if (total == 0) return;
  // With equal shapes all three buffers run in step, so one flat loop replaces the index
  // bookkeeping.
  if (a_shape == out_shape && b_shape == out_shape) {
    for (std::int64_t i = 0; i < total; ++i) out[i] = fn(a[i], b[i]);
    return;
  }
  const std::size_t rank = out_shape.size();
  if (rank == 0) {
    out[0] = fn(a[0], b[0]);
    return;
  }
  const auto sa = broadcast_strides(a_shape, rank, out_shape);
  const auto sb = broadcast_strides(b_shape, rank, out_shape);
  const std::int64_t inner = out_shape[rank - 1];
  const std::int64_t ia = sa[rank - 1], ib = sb[rank - 1];
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t pa = 0, pb = 0;
  // pa and pb hold the input offsets of the current row's first element; the inner strides are 0
  // or 1, depending on whether that operand repeats along the row.
  for (std::int64_t o = 0; o < total; o += inner) {
    for (std::int64_t k = 0; k < inner; ++k) out[o + k] = fn(a[pa + k * ia], b[pb + k * ib]);
    // Next row: carry the index through the outer dimensions.
    for (std::size_t d = rank - 1; d-- > 0;) {
      ++index[d];
      pa += sa[d];
      pb += sb[d];
      if (index[d] < out_shape[d]) break;
      // The index now equals the dimension's size, so this takes back everything the dimension had
      // added before the carry moves outward.
      pa -= sa[d] * index[d];
      pb -= sb[d] * index[d];
      index[d] = 0;
    }
  }
}

// out (row-major, `out_shape`) = in[base + sum(index[d] * strides[d])]: the one loop of
// transpose and slice.
void strided_copy(const float* in, std::int64_t base, const std::vector<std::int64_t>& strides,
                  const Shape& out_shape, float* out) {
  const std::size_t rank = out_shape.size();
  std::int64_t total = 1;
  for (const auto d : out_shape) total *= d;
  if (total == 0) return;
  // A scalar has no innermost dimension, and rank - 1 would wrap around below.
  if (rank == 0) {
    out[0] = in[base];
    return;
  }
  const std::int64_t inner = out_shape[rank - 1];
  const std::int64_t step = strides[rank - 1];
  std::vector<std::int64_t> index(rank, 0);
  std::int64_t p = base;
  for (std::int64_t o = 0; o < total; o += inner) {
    for (std::int64_t k = 0; k < inner; ++k) out[o + k] = in[p + k * step];
    // Starts at the second-to-last dimension, since the inner loop has covered the last; for rank
    // 1 the body never runs. Strides may be negative, and p then walks backwards.
    for (std::size_t d = rank - 1; d-- > 0;) {
      ++index[d];
      p += strides[d];
      if (index[d] < out_shape[d]) break;
      p -= strides[d] * index[d];
      index[d] = 0;
    }
  }
}

// Shape {2,3,4} gives {12,4,1}. Unlike broadcast_strides, dimensions of size 1 keep their real
// stride.
std::vector<std::int64_t> row_major_strides(const Shape& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
  return strides;
}

}  // namespace

std::int64_t element_count(const Shape& shape) {
  std::int64_t n = 1;
  for (const auto d : shape) n *= d;
  return n;
}

std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b) {
  const std::size_t rank = std::max(a.size(), b.size());
  Shape out(rank, 1);
  for (std::size_t k = 0; k < rank; ++k) {
    const std::int64_t da = k < a.size() ? a[a.size() - 1 - k] : 1;
    const std::int64_t db = k < b.size() ? b[b.size() - 1 - k] : 1;
    // Sizes must be equal or one of them 1. {3,1} with {4} gives {3,4}, while {3} with {4} gives
    // nothing.
    if (da != db && da != 1 && db != 1) return std::nullopt;
    out[rank - 1 - k] = da == 1 ? db : da;
  }
  return out;
}

void binary(BinaryOp op, const float* a, const Shape& a_shape, const float* b, const Shape& b_shape,
            float* out, const Shape& out_shape) {
  // The operation is chosen once, outside the loops, and each lambda gets its own instance of
  // binary_loop.
  switch (op) {
    case BinaryOp::add:
      binary_loop([](float x, float y) { return x + y; }, a, a_shape, b, b_shape, out, out_shape);
      break;
    case BinaryOp::sub:
      binary_loop([](float x, float y) { return x - y; }, a, a_shape, b, b_shape, out, out_shape);
      break;
    case BinaryOp::mul:
      binary_loop([](float x, float y) { return x * y; }, a, a_shape, b, b_shape, out, out_shape);
      break;
    case BinaryOp::div:
      binary_loop([](float x, float y) { return x / y; }, a, a_shape, b, b_shape, out, out_shape);
      break;
  }
}

void sigmoid(const float* in, float* out, std::int64_t count) {
  // For a strongly negative input such as -100 the exponential overflows to infinity and the
  // result is 0. Each element is read before it is written, so in and out may be the same buffer.
  for (std::int64_t i = 0; i < count; ++i) out[i] = 1.0f / (1.0f + std::exp(-in[i]));
}

void power(const float* in, float exponent, float* out, std::int64_t count) {
  // Squaring needs only a multiplication, which spares a pow call per element.
  if (exponent == 2.0f) {
    for (std::int64_t i = 0; i < count; ++i) out[i] = in[i] * in[i];
  } else {
    for (std::int64_t i = 0; i < count; ++i) out[i] = std::pow(in[i], exponent);
  }
}

Shape transposed_shape(const Shape& shape, std::span<const std::int64_t> perm) {
  Shape out(perm.size());
  for (std::size_t d = 0; d < perm.size(); ++d) out[d] = shape[static_cast<std::size_t>(perm[d])];
  return out;
}

// Walking the output in order while stepping by the input's strides does the permutation. Shape
// {2,3,4} with perm {0,2,1} has input strides {12,4,1}, reordered to {12,1,4} for an output of
// {2,4,3}.
void transpose(const float* in, const Shape& shape, std::span<const std::int64_t> perm,
               float* out) {
  const auto in_strides = row_major_strides(shape);
  std::vector<std::int64_t> strides(perm.size());  // input stride of each output dimension
  for (std::size_t d = 0; d < perm.size(); ++d) {
    strides[d] = in_strides[static_cast<std::size_t>(perm[d])];
  }
  strided_copy(in, 0, strides, transposed_shape(shape, perm), out);
}

SliceRange slice_range(std::int64_t size, std::int64_t start, std::int64_t end, std::int64_t step) {
  // Negative positions count from the end, and this must come before clamping. For size 10, start
  // -3, end 100 and step 2, start becomes 7 and end 10, so the count is (3 + 1) / 2 = 2: elements
  // 7 and 9.
  if (start < 0) start += size;
  if (end < 0) end += size;
  SliceRange r;
  r.step = step;
  if (step > 0) {
    start = std::clamp<std::int64_t>(start, 0, size);
    end = std::clamp<std::int64_t>(end, 0, size);
    r.count = end > start ? (end - start + step - 1) / step : 0;
  } else {
    // Going backwards, the exclusive end may be -1 so that element 0 can be included. Size 5 from
    // 4 to -10 by -2 clamps the end to -1 and counts (4 + 1 + 2 - 1) / 2 = 3: elements 4, 2 and 0.
    start = std::clamp<std::int64_t>(start, -1, size - 1);
    end = std::clamp<std::int64_t>(end, -1, size - 1);
    r.count = start > end ? (start - end - step - 1) / -step : 0;
  }
  r.start = start;
  return r;
}

void slice(const float* in, const Shape& shape, const std::vector<SliceRange>& ranges, float* out) {
  const auto in_strides = row_major_strides(shape);
  Shape out_shape(shape.size());
  std::vector<std::int64_t> strides(shape.size());
  std::int64_t base = 0;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    out_shape[d] = ranges[d].count;
    // The starts of all dimensions add up to one offset, which leaves only strides for the copy
    // loop.
    base += ranges[d].start * in_strides[d];
    strides[d] = ranges[d].step * in_strides[d];
  }
  strided_copy(in, base, strides, out_shape, out);
}

void place_along(const float* part, const Shape& part_shape, std::int64_t axis, std::int64_t offset,
                 float* out, const Shape& out_shape) {
  const auto a = static_cast<std::size_t>(axis);
  std::int64_t outer = 1;
  for (std::size_t d = 0; d < a; ++d) outer *= part_shape[d];
  std::int64_t inner = 1;
  for (std::size_t d = a + 1; d < part_shape.size(); ++d) inner *= part_shape[d];
  // Everything from the axis inwards is contiguous in the part, so one memcpy moves a whole block.
  // Placing {1,2,3} into {1,4,3} on axis 1 at offset 1 copies 6 floats to position 3.
  const std::int64_t part_block = part_shape[a] * inner;
  const std::int64_t out_block = out_shape[a] * inner;
  for (std::int64_t o = 0; o < outer; ++o) {
    std::memcpy(out + o * out_block + offset * inner, part + o * part_block,
                static_cast<std::size_t>(part_block) * sizeof(float));
  }
}

}  // namespace veldari::onednn_yolov5
