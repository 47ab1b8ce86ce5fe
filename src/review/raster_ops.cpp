#include "review/raster_ops.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/image/exif_orientation.hpp"

namespace veldari::review {

namespace {

using util::image::PixelLayout;
using util::image::RasterImage;

// The input pixels that each output pixel covers along one axis, with their weights (summing to
// 1), in one flat table: output i takes `count[i]` pixels from `first[i]`, weights at i * width.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::uint32_t width = 0;  // the most pixels one output pixel takes
};

Taps taps(std::uint32_t from, std::uint32_t to) {
  Taps t;
  const double step = static_cast<double>(from) / to;
  t.width = static_cast<std::uint32_t>(std::ceil(step)) + 1;
  t.first.resize(to);
  t.count.resize(to);
  t.weights.assign(std::size_t{to} * t.width, 0.0f);
  for (std::uint32_t i = 0; i < to; ++i) {
    const double start = i * step;
    const double end = std::min<double>(from, (i + 1) * step);
    const auto first = static_cast<std::uint32_t>(std::floor(start));
    const auto last =
        std::min<std::uint32_t>(from - 1, static_cast<std::uint32_t>(std::ceil(end)) - 1);
    t.first[i] = first;
    t.count[i] = std::min(last - first + 1, t.width);
    for (std::uint32_t k = 0; k < t.count[i]; ++k) {
      const double covered =
          std::min<double>(end, first + k + 1.0) - std::max<double>(start, first + k);
      t.weights[std::size_t{i} * t.width + k] = static_cast<float>(covered / step);
    }
  }
  return t;
}

// One row reduced across from `src` (any sample type) into `out` (width x C floats).
template <std::size_t C, class Sample>
void reduce_row(const Sample* src, const Taps& columns, float* out) {
  const std::size_t width = columns.first.size();
  for (std::size_t x = 0; x < width; ++x) {
    const Sample* p = src + std::size_t{columns.first[x]} * C;
    const float* w = columns.weights.data() + x * columns.width;
    float sum[C] = {};
    for (std::uint32_t k = 0; k < columns.count[x]; ++k, p += C) {
      for (std::size_t c = 0; c < C; ++c) sum[c] += w[k] * static_cast<float>(p[c]);
    }
    for (std::size_t c = 0; c < C; ++c) out[x * C + c] = sum[c];
  }
}

// dst[i] += weight * src[i]: the loop the whole reduction's time goes into. The pointers never
// overlap; saying so lets the compiler use vector instructions.
void add_weighted(const std::uint8_t* __restrict src, float weight, float* __restrict dst,
                  std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] += weight * static_cast<float>(src[i]);
}

// Down first (whole input rows weighted into one float row, which the compiler vectorises),
// then across that one row: the costly part runs over contiguous memory.
template <std::size_t C>
RasterImage shrink_as(const RasterImage& image, std::uint32_t width, std::uint32_t height) {
  const Taps columns = taps(image.width, width);
  const Taps rows = taps(image.height, height);
  const std::size_t in_row = std::size_t{image.width} * C;
  const std::size_t out_row = std::size_t{width} * C;

  RasterImage out;
  out.width = width;
  out.height = height;
  out.layout = image.layout;
  out.bit_depth = 8;
  out.pixels.resize(std::size_t{height} * out_row);
  std::vector<float> down(in_row);
  std::vector<float> across(out_row);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(down.begin(), down.end(), 0.0f);
    const float* w = rows.weights.data() + std::size_t{y} * rows.width;
    for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
      add_weighted(image.pixels.data() + std::size_t{rows.first[y] + k} * in_row, w[k], down.data(),
                   in_row);
    }
    reduce_row<C>(down.data(), columns, across.data());
    std::uint8_t* dst = out.pixels.data() + y * out_row;
    for (std::size_t i = 0; i < out_row; ++i) {
      dst[i] = static_cast<std::uint8_t>(std::clamp(across[i] + 0.5f, 0.0f, 255.0f));
    }
  }
  return out;
}

}  // namespace

RasterImage to_grey_or_rgb8(RasterImage image) {
  if (image.bit_depth == 8 &&
      (image.layout == PixelLayout::Grey || image.layout == PixelLayout::Rgb)) {
    return image;
  }
  const bool grey = image.layout == PixelLayout::Grey || image.layout == PixelLayout::GreyAlpha;
  const bool alpha = image.layout == PixelLayout::GreyAlpha || image.layout == PixelLayout::Rgba;
  const std::size_t colours = grey ? 1 : 3;
  RasterImage out;
  out.width = image.width;
  out.height = image.height;
  out.layout = grey ? PixelLayout::Grey : PixelLayout::Rgb;
  out.bit_depth = 8;
  out.pixels.resize(std::size_t{image.width} * image.height * colours);
  const unsigned shift = image.bit_depth == 16 ? 8 : 0;
  std::uint8_t* dest = out.pixels.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const unsigned a = alpha ? image.sample(x, y, colours) >> shift : 255;
      for (std::size_t c = 0; c < colours; ++c) {
        const unsigned v = image.sample(x, y, c) >> shift;
        *dest++ = static_cast<std::uint8_t>((v * a + 127) / 255);
      }
    }
  }
  return out;
}

RasterImage shrink(const RasterImage& image, std::uint32_t width, std::uint32_t height) {
  return image.layout == PixelLayout::Grey ? shrink_as<1>(image, width, height)
                                           : shrink_as<3>(image, width, height);
}

RasterImage apply_orientation(RasterImage image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.width == 0 || image.height == 0) return image;
  const bool swap = util::image::swaps_axes(orientation);
  RasterImage out;
  out.width = swap ? image.height : image.width;
  out.height = swap ? image.width : image.height;
  out.layout = image.layout;
  out.bit_depth = image.bit_depth;
  out.pixels.resize(image.pixels.size());

  // The mapping from a displayed point to a stored one is affine; three points of it give the
  // start and the steps along a displayed row and column.
  auto stored = [&](std::int64_t x, std::int64_t y) {
    const auto r =
        util::image::displayed_to_stored({x, y, x, y}, orientation, image.width, image.height);
    return std::pair{r.left, r.top};
  };
  const auto [x0, y0] = stored(0, 0);
  const auto [xr, yr] = stored(out.width > 1 ? 1 : 0, 0);
  const auto [xc, yc] = stored(0, out.height > 1 ? 1 : 0);
  const std::int64_t step_x[2] = {xr - x0, yr - y0};  // one displayed pixel to the right
  const std::int64_t step_y[2] = {xc - x0, yc - y0};  // one displayed pixel down

  const std::size_t bpp = image.bytes_per_pixel();
  const std::size_t in_row = image.row_bytes();
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    std::int64_t sx = x0 + step_y[0] * y;
    std::int64_t sy = y0 + step_y[1] * y;
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const std::uint8_t* src = image.pixels.data() + static_cast<std::size_t>(sy) * in_row +
                                static_cast<std::size_t>(sx) * bpp;
      std::copy(src, src + bpp, dst);
      dst += bpp;
      sx += step_x[0];
      sy += step_x[1];
    }
  }
  return out;
}

}  // namespace veldari::review
