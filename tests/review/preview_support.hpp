#pragma once
// Test photos for the preview tests: JPEG and PNG bytes made with the project's own encoders,
// optionally with an EXIF block that carries only an orientation tag.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "util/image/jpeg_codec.hpp"
#include "util/image/png_codec.hpp"
#include "util/image/raster_image.hpp"

namespace veldari::review::testing {

using Bytes = std::vector<std::uint8_t>;

// A black RGB image with the rectangle [x0, x1) x [y0, y1) white.
inline util::image::RasterImage black_with_white(std::uint32_t w, std::uint32_t h, std::uint32_t x0,
                                                 std::uint32_t y0, std::uint32_t x1,
                                                 std::uint32_t y1) {
  util::image::RasterImage image{w, h, util::image::PixelLayout::Rgb, 8,
                                 std::vector<std::uint8_t>(w * h * 3)};
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) image.pixels[(y * w + x) * 3 + c] = 255;
    }
  }
  return image;
}

// A little-endian TIFF structure whose IFD0 holds one entry: Orientation = `orientation`.
inline Bytes orientation_exif(int orientation) {
  // clang-format off
  return {'I', 'I', 42, 0, 8, 0, 0, 0,                        // header, IFD0 at 8
          1, 0,                                               // one entry
          0x12, 0x01, 3, 0, 1, 0, 0, 0,                       // tag 0x0112, SHORT, count 1
          static_cast<std::uint8_t>(orientation), 0, 0, 0,    // value
          0, 0, 0, 0};                                        // no next IFD
  // clang-format on
}

// The encoder's JPEG with an APP1 EXIF segment right after SOI.
inline Bytes jpeg_with_orientation(const util::image::RasterImage& image, int orientation) {
  Bytes plain = util::image::jpeg::encode(image, 92).value();
  const Bytes tiff = orientation_exif(orientation);
  const std::size_t length = 2 + 6 + tiff.size();
  const auto hi = static_cast<std::uint8_t>(length >> 8);
  const auto lo = static_cast<std::uint8_t>(length & 0xFF);
  const std::uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE1, hi, lo, 'E', 'x', 'i', 'f', 0, 0};
  Bytes out(sizeof head + tiff.size() + plain.size() - 2);
  auto at = std::copy(std::begin(head), std::end(head), out.begin());
  at = std::copy(tiff.begin(), tiff.end(), at);
  std::copy(plain.begin() + 2, plain.end(), at);
  return out;
}

// The pixel (x, y) of a decoded RGB or grey image as one grey level.
inline int level(const util::image::RasterImage& image, std::uint32_t x, std::uint32_t y) {
  int sum = 0;
  for (std::size_t c = 0; c < image.channels(); ++c) sum += image.sample(x, y, c);
  return sum / static_cast<int>(image.channels());
}

}  // namespace veldari::review::testing
