/*
 * Turns the bytes of a JPEG or PNG file into a small upright JPEG. The format found in the bytes
 * picks the container parser and the decoder; the orientation is read from the container, and the
 * pixels are then decoded, reduced to 8-bit grey or RGB, shrunk, turned and encoded. Each step
 * that fails ends the work with its own error, and running out of memory is reported the same way.
 */
#include "review/preview.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>

#include "review/raster_ops.hpp"
#include "util/image/exif_orientation.hpp"
#include "util/image/jpeg_codec.hpp"
#include "util/image/jpeg_container.hpp"
#include "util/image/magic_image.hpp"
#include "util/image/png_codec.hpp"
#include "util/image/png_container.hpp"

namespace veldari::review {

namespace {

using util::image::RasterImage;

// The EXIF orientation from the file's container; 1 without a block.
util::Result<int> orientation_of(std::span<const std::uint8_t> bytes,
                                 util::image::ImageFormat format) {
  std::optional<std::span<const std::uint8_t>> block;
  if (format == util::image::ImageFormat::Jpeg) {
    auto segments = util::image::jpeg::parse(bytes);
    if (!segments) return std::unexpected(segments.error());
    block = util::image::jpeg::find_exif(*segments);
  } else {
    auto chunks = util::image::png::parse(bytes);
    if (!chunks) return std::unexpected(chunks.error());
    block = util::image::png::find_exif(*chunks);
  }
  return block ? util::image::exif_orientation(*block) : 1;
}

// Fits width x height into a square of `side`, keeping the proportions; never larger.
std::pair<std::uint32_t, std::uint32_t> fitted(std::uint32_t width, std::uint32_t height,
                                               std::uint32_t side) {
  const std::uint32_t longest = std::max(width, height);
  if (longest <= side) return {width, height};
  const double scale = static_cast<double>(side) / longest;
  // For a side of 512, 4000 x 3000 has scale 0.128 and gives 512 x 384. A 5000 x 3 strip would
  // round to a height of 0, which the clamp raises to 1.
  const auto w = static_cast<std::uint32_t>(std::lround(width * scale));
  const auto h = static_cast<std::uint32_t>(std::lround(height * scale));
  return {std::clamp<std::uint32_t>(w, 1, width), std::clamp<std::uint32_t>(h, 1, height)};
}

util::Result<Preview> make(std::span<const std::uint8_t> bytes, std::uint32_t long_side) {
  const auto format = util::image::image_format_of(bytes);
  if (!format) return util::fail("not a JPEG or PNG file");
  // The orientation comes from the file's bytes because the pixels are turned here; a container
  // that cannot be parsed fails before the cost of decoding.
  auto orientation = orientation_of(bytes, *format);
  if (!orientation) return std::unexpected(orientation.error());

  auto decoded =
      *format == util::image::ImageFormat::Jpeg
          ? util::image::jpeg::decode_reduced(bytes, util::image::DECODER_MEMORY_LIMIT, long_side)
          : util::image::png::decode(bytes, util::image::DECODER_MEMORY_LIMIT);
  if (!decoded) return std::unexpected(decoded.error());
  // Must come before fitted(), whose clamp from 1 up to the image's own side is undefined when
  // that side is 0.
  if (decoded->width == 0 || decoded->height == 0) return util::fail("image has no pixels");

  RasterImage image = to_grey_or_rgb8(std::move(*decoded));
  // The square is the same in both frames, so the size can be fitted before turning.
  const auto [w, h] = fitted(image.width, image.height, long_side);
  if (w != image.width || h != image.height) image = shrink(image, w, h);
  // Shrinking first leaves fewer pixels to turn. The preview's width and height are read after
  // this step, so a quarter turn makes 512 x 384 report as 384 x 512.
  image = apply_orientation(std::move(image), *orientation);

  auto jpeg = util::image::jpeg::encode(image, PREVIEW_QUALITY);
  if (!jpeg) return std::unexpected(jpeg.error());
  return Preview{std::move(*jpeg), image.width, image.height};
}

}  // namespace

util::Result<Preview> make_preview(std::span<const std::uint8_t> bytes, std::uint32_t long_side) {
  // Without this check the clamp in fitted() would turn a side of 0 into a 1 x 1 preview.
  if (long_side == 0) return util::fail("a preview needs a size");
  try {
    return make(bytes, long_side);
  } catch (const std::bad_alloc&) {
    return util::fail("out of memory making a preview");
  }
}

}  // namespace veldari::review
