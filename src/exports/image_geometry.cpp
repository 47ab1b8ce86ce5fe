#include "exports/image_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/image/exif_orientation.hpp"

namespace veldari::exports {

std::int32_t saturate_to_i32(float value) {
  if (std::isnan(value)) return 0;
  // 2^31 is exactly representable as a float; -2^31 itself truncates to the minimum.
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::uint32_t saturate_to_u32(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

PixelBox displayed_box(const structures::VeldariDetection& d, std::uint32_t width,
                       std::uint32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  return PixelBox{saturate_to_i32(d.x * w), saturate_to_i32(d.y * h), saturate_to_u32(d.width * w),
                  saturate_to_u32(d.height * h)};
}

PixelBox stored_box(const structures::VeldariDetection& detection, std::uint32_t stored_width,
                    std::uint32_t stored_height, int orientation) {
  const bool swap = util::image::swaps_axes(orientation);
  const PixelBox box = displayed_box(detection, swap ? stored_height : stored_width,
                                     swap ? stored_width : stored_height);
  util::image::PixelRect displayed{
      box.left, box.top, std::int64_t{box.left} + std::max<std::uint32_t>(box.width, 1) - 1,
      std::int64_t{box.top} + std::max<std::uint32_t>(box.height, 1) - 1};
  util::image::PixelRect r =
      util::image::displayed_to_stored(displayed, orientation, stored_width, stored_height);
  // Only points inside the image are drawn, so an edge at -1 or at the width is as invisible as
  // one further out; clamping keeps the numbers in range without changing a pixel.
  const std::int64_t w = stored_width, h = stored_height;
  r.left = std::clamp<std::int64_t>(r.left, -1, w);
  r.right = std::clamp<std::int64_t>(r.right, -1, w);
  r.top = std::clamp<std::int64_t>(r.top, -1, h);
  r.bottom = std::clamp<std::int64_t>(r.bottom, -1, h);
  return PixelBox{static_cast<std::int32_t>(r.left), static_cast<std::int32_t>(r.top),
                  static_cast<std::uint32_t>(r.right - r.left + 1),
                  static_cast<std::uint32_t>(r.bottom - r.top + 1)};
}

}  // namespace veldari::exports
