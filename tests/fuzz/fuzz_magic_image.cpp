// libFuzzer target: MagicImage on arbitrary bytes. Whatever opens must take a box, encode, and
// open again with the same size, layout and EXIF block.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "util/image/magic_image.hpp"

using veldari::util::image::MagicImage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto image = MagicImage::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!image) return 0;
  const std::int32_t left = size > 0 ? static_cast<std::int8_t>(data[0]) : 0;
  image->draw_bounding_box(left, left / 2, image->width() / 2 + 1, image->height() + 3,
                           {255, 0, 0, 255});
  auto encoded = image->encode();
  if (!encoded) return 0;  // e.g. an EXIF block that the output format cannot hold
  auto again = MagicImage::from_bytes(*encoded);
  if (!again || again->width() != image->width() || again->height() != image->height() ||
      again->image().layout != image->image().layout ||
      again->image().bit_depth != image->image().bit_depth || again->exif() != image->exif()) {
    std::abort();
  }
  // Lossless formats come back pixel for pixel.
  if (image->format() == veldari::util::image::ImageFormat::Png &&
      again->image().pixels != image->image().pixels) {
    std::abort();
  }
  return 0;
}
