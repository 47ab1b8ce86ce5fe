#pragma once
// Where a detection's rectangle goes on the stored pixels of an image.

#include <cstdint>

#include "structures/structures.hpp"

namespace veldari::exports {

// The arguments of MagicImage::draw_bounding_box.
struct PixelBox {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

// Float to integer, truncating toward zero; beyond the range gives the nearest limit, NaN 0.
std::int32_t saturate_to_i32(float value);
// Float to unsigned, truncating toward zero; negative and NaN give 0, beyond the range the maximum.
std::uint32_t saturate_to_u32(float value);

// The detection's fractions times the displayed width and height (32-bit float products,
// truncated), as a box in the displayed frame.
PixelBox displayed_box(const structures::VeldariDetection& detection, std::uint32_t width,
                       std::uint32_t height);

// The detection's box on the stored grid of a `stored_width` x `stored_height` image whose EXIF
// orientation is `orientation`. The detector saw the image with the orientation applied, so the
// fractions refer to the displayed frame; the box is computed there and turned back onto the
// stored pixels. A box of width or height 0 becomes one pixel wide or high. Corners far outside
// the image are pulled in to just outside it, which draws the same pixels.
PixelBox stored_box(const structures::VeldariDetection& detection, std::uint32_t stored_width,
                    std::uint32_t stored_height, int orientation);

}  // namespace veldari::exports
