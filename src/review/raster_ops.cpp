#include "review/raster_ops.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/image/exif_orientation.hpp"

namespace veldari::review {

namespace {

using util::PixelLayout;
using util::RasterImage;

// The input pixels that one output pixel covers along one axis, with their weights.
struct Span {
  std::uint32_t first = 0;
  std::vector<float> weights;  // sum to 1
};

std::vector<Span> spans(std::uint32_t from, std::uint32_t to) {
  std::vector<Span> out(to);
  const double step = static_cast<double>(from) / to;
  for (std::uint32_t i = 0; i < to; ++i) {
    const double start = i * step;
    const double end = std::min<double>(from, (i + 1) * step);
    auto first = static_cast<std::uint32_t>(std::floor(start));
    const auto last = std::min<std::uint32_t>(from - 1, static_cast<std::uint32_t>(std::ceil(end)) - 1);
    out[i].first = first;
    for (std::uint32_t k = first; k <= last; ++k) {
      const double covered = std::min<double>(end, k + 1.0) - std::max<double>(start, k);
      out[i].weights.push_back(static_cast<float>(covered / step));
    }
  }
  return out;
}

}  // namespace

RasterImage to_grey_or_rgb8(const RasterImage& image) {
  if (image.bit_depth == 8 && (image.layout == PixelLayout::Grey || image.layout == PixelLayout::Rgb)) {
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
  const std::size_t channels = image.channels();
  const auto columns = spans(image.width, width);
  const auto rows = spans(image.height, height);

  // Across first (every input row), then down; one float row per input row.
  std::vector<float> across(std::size_t{width} * channels * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + std::size_t{y} * image.row_bytes();
    float* dst = across.data() + std::size_t{y} * width * channels;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Span& s = columns[x];
      for (std::size_t c = 0; c < channels; ++c) {
        float sum = 0;
        for (std::size_t k = 0; k < s.weights.size(); ++k) {
          sum += s.weights[k] * src[(s.first + k) * channels + c];
        }
        dst[x * channels + c] = sum;
      }
    }
  }

  RasterImage out;
  out.width = width;
  out.height = height;
  out.layout = image.layout;
  out.bit_depth = 8;
  out.pixels.resize(std::size_t{width} * height * channels);
  const std::size_t row = std::size_t{width} * channels;
  std::vector<float> sum(row);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Span& s = rows[y];
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::size_t k = 0; k < s.weights.size(); ++k) {
      const float* src = across.data() + (s.first + k) * row;
      const float w = s.weights[k];
      for (std::size_t i = 0; i < row; ++i) sum[i] += w * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + y * row;
    for (std::size_t i = 0; i < row; ++i) {
      dst[i] = static_cast<std::uint8_t>(std::clamp(sum[i] + 0.5f, 0.0f, 255.0f));
    }
  }
  return out;
}

RasterImage apply_orientation(const RasterImage& image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.width == 0 || image.height == 0) return image;
  const bool swap = util::swaps_axes(orientation);
  RasterImage out;
  out.width = swap ? image.height : image.width;
  out.height = swap ? image.width : image.height;
  out.layout = image.layout;
  out.bit_depth = image.bit_depth;
  out.pixels.resize(image.pixels.size());

  // The mapping from a displayed point to a stored one is affine; three points of it give the
  // start and the steps along a displayed row and column.
  auto stored = [&](std::int64_t x, std::int64_t y) {
    const auto r = util::displayed_to_stored({x, y, x, y}, orientation, image.width, image.height);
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
