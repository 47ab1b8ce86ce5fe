#include "util/image/exif_orientation.hpp"

#include <algorithm>
#include <utility>

#include "util/image/tiff_reader.hpp"

namespace veldari::util::image {

int exif_orientation(std::span<const std::uint8_t> exif) {
  constexpr std::uint16_t TAG_ORIENTATION = 0x0112;
  constexpr std::uint16_t TYPE_SHORT = 3;
  TiffReader tiff(exif_tiff(exif));
  if (!tiff.init()) return 1;
  std::uint32_t ifd = 0;
  std::uint16_t count = 0;
  if (!tiff.u32(4, ifd) || !tiff.u16(ifd, count)) return 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t entry = std::size_t{ifd} + 2 + 12 * std::size_t{i};
    std::uint16_t tag = 0, type = 0, value = 0;
    std::uint32_t n = 0;
    if (!tiff.u16(entry, tag) || !tiff.u16(entry + 2, type) || !tiff.u32(entry + 4, n)) return 1;
    if (tag != TAG_ORIENTATION) continue;
    // A SHORT value of count 1 sits in the first two bytes of the value field.
    if (type != TYPE_SHORT || n < 1 || !tiff.u16(entry + 8, value)) return 1;
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

PixelRect displayed_to_stored(const PixelRect& d, int orientation, std::uint32_t stored_width,
                              std::uint32_t stored_height) {
  const std::int64_t w1 = std::int64_t{stored_width} - 1;
  const std::int64_t h1 = std::int64_t{stored_height} - 1;
  // Each orientation's inverse, applied to one displayed point (x, y).
  auto map = [&](std::int64_t x, std::int64_t y) -> std::pair<std::int64_t, std::int64_t> {
    switch (orientation) {
      case 2:
        return {w1 - x, y};  // mirrored left-right
      case 3:
        return {w1 - x, h1 - y};  // turned 180 degrees
      case 4:
        return {x, h1 - y};  // mirrored top-bottom
      case 5:
        return {y, x};  // transposed
      case 6:
        return {y, h1 - x};  // turned 90 degrees clockwise for display
      case 7:
        return {w1 - y, h1 - x};  // transversed
      case 8:
        return {w1 - y, x};  // turned 90 degrees counter-clockwise for display
      default:
        return {x, y};
    }
  };
  const auto [x0, y0] = map(d.left, d.top);
  const auto [x1, y1] = map(d.right, d.bottom);
  return PixelRect{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

}  // namespace veldari::util::image
