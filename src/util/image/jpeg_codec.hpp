#pragma once
// JPEG decoding and encoding with libjpeg-turbo.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"
#include "util/image/raster_image.hpp"

namespace veldari::util::image::jpeg {

// Decodes to 8-bit grey or 8-bit RGB (CMYK and YCCK converted to RGB); no orientation applied.
// `memory_limit` bounds the pixel buffer plus the library's own large buffers; it is checked from
// the header before anything is allocated. Damaged scan data is the library's call: it fills
// what is missing and the image opens.
Result<RasterImage> decode(std::span<const std::uint8_t> bytes, std::size_t memory_limit);

// The same, with the library's DCT scaling reducing the image by 1/2, 1/4 or 1/8 while it
// decodes: the largest reduction whose long side is still at least `min_long_side` (none for an
// image whose long side is smaller). Costs a fraction of a full decode; the memory limit applies
// to the reduced pixels.
Result<RasterImage> decode_reduced(std::span<const std::uint8_t> bytes, std::size_t memory_limit,
                                   std::uint32_t min_long_side);

// Baseline JPEG with the standard tables scaled for `quality`, standard Huffman tables, every
// component sampled 1x1, JFIF APP0. Grey or RGB 8-bit images only.
Result<std::vector<std::uint8_t>> encode(const RasterImage& image, int quality);

}  // namespace veldari::util::image::jpeg
