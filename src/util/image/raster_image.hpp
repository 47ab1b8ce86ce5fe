#pragma once
// Decoded pixels in the layout the decoder produced.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veldari::util::image {

// The channel layouts of a decoded image; the value is the number of channels.
enum class PixelLayout : std::uint8_t { Grey = 1, GreyAlpha = 2, Rgb = 3, Rgba = 4 };

// Rows top to bottom, channels interleaved. 16-bit samples are stored big-endian, the order of
// PNG files, so that they go back to the encoder unchanged.
struct RasterImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelLayout layout = PixelLayout::Rgb;
  int bit_depth = 8;  // 8 or 16
  std::vector<std::uint8_t> pixels;

  std::size_t channels() const { return static_cast<std::size_t>(layout); }
  std::size_t bytes_per_pixel() const { return channels() * (bit_depth == 16 ? 2 : 1); }
  std::size_t row_bytes() const { return bytes_per_pixel() * width; }

  // One sample (0..255 or 0..65535) of pixel (x, y), channel c.
  std::uint16_t sample(std::uint32_t x, std::uint32_t y, std::size_t c) const {
    const std::size_t at = std::size_t{y} * row_bytes() + std::size_t{x} * bytes_per_pixel() +
                           c * (bit_depth == 16 ? 2 : 1);
    if (bit_depth != 16) return pixels[at];
    return static_cast<std::uint16_t>((pixels[at] << 8) | pixels[at + 1]);
  }
};

}  // namespace veldari::util::image
