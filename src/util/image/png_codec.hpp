#pragma once
// PNG decoding and encoding with libpng.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"
#include "util/image/raster_image.hpp"

namespace veldari::util::image::png {

// Decodes to the file's own grey, grey+alpha, RGB or RGBA layout at 8 or 16 bits; palette and
// sub-8-bit grey images are expanded to 8 bits (palette with transparency to RGBA). The pixel
// buffer is checked against `memory_limit` from the header before it is allocated, and no
// chunk may make the library allocate more than that.
Result<RasterImage> decode(std::span<const std::uint8_t> bytes, std::size_t memory_limit);

// The image's own colour type and bit depth, not interlaced, zlib level 1, adaptive filtering.
Result<std::vector<std::uint8_t>> encode(const RasterImage& image);

}  // namespace veldari::util::image::png
