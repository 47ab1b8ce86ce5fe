#pragma once
// The pixel work of a preview: to 8 bits, smaller, turned as a viewer shows it.

#include <cstdint>

#include "util/image/raster_image.hpp"

namespace veldari::review {

// 8-bit grey or RGB: 16-bit samples keep their high byte, alpha is laid over black.
util::image::RasterImage to_grey_or_rgb8(util::image::RasterImage image);

// Box-filtered (area-averaged) reduction of an 8-bit grey or RGB image to `width` x `height`;
// both must be from 1 to the image's own size. Each output pixel is the mean of the input area
// it covers, partly covered pixels counting by the part covered.
util::image::RasterImage shrink(const util::image::RasterImage& image, std::uint32_t width,
                                std::uint32_t height);

// The image as a viewer shows it under EXIF `orientation` (1 to 8; others leave it as it is).
util::image::RasterImage apply_orientation(util::image::RasterImage image, int orientation);

}  // namespace veldari::review
