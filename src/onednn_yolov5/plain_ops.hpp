#pragma once
// The detection head's arithmetic on dense row-major float tensors: what follows the last
// convolutions (reshape, transpose, sigmoid, grid arithmetic, slices and joins) is a few
// hundred thousand values, done here in plain loops instead of oneDNN primitives.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veldari::onednn_yolov5 {

using Shape = std::vector<std::int64_t>;

std::int64_t element_count(const Shape& shape);

enum class BinaryOp { add, sub, mul, div };

// The shape two operands broadcast to (numpy rules), or nothing when they do not.
std::optional<Shape> broadcast_shape(const Shape& a, const Shape& b);

// out = a (op) b, with a and b broadcast to `out_shape` (from broadcast_shape).
void binary(BinaryOp op, const float* a, const Shape& a_shape, const float* b, const Shape& b_shape,
            float* out, const Shape& out_shape);

void sigmoid(const float* in, float* out, std::int64_t count);
void power(const float* in, float exponent, float* out, std::int64_t count);

// out[i_perm...] = in[i...]: the output's dimension d is the input's dimension perm[d].
Shape transposed_shape(const Shape& shape, std::span<const std::int64_t> perm);
void transpose(const float* in, const Shape& shape, std::span<const std::int64_t> perm, float* out);

// One dimension's part of a slice: `count` elements from `start` in steps of `step`.
struct SliceRange {
  std::int64_t start = 0;
  std::int64_t step = 1;
  std::int64_t count = 0;
};
// The range ONNX's Slice takes for one axis of `size` (starts and ends clamped as it says).
SliceRange slice_range(std::int64_t size, std::int64_t start, std::int64_t end, std::int64_t step);
void slice(const float* in, const Shape& shape, const std::vector<SliceRange>& ranges, float* out);

// Copies `part` (shape `part_shape`) into `out` (shape `out_shape`) at `offset` along `axis`.
void place_along(const float* part, const Shape& part_shape, std::int64_t axis, std::int64_t offset,
                 float* out, const Shape& out_shape);

}  // namespace veldari::onednn_yolov5
