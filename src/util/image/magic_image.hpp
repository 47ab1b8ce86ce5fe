#pragma once
// The image file object of the image-set export: opens a JPEG or PNG, takes rectangles drawn
// on its stored pixels, and writes it again in its own format with its EXIF block carried over.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "util/error.hpp"
#include "util/image/image_file.hpp"
#include "util/image/raster_image.hpp"

namespace veldari::util::image {

enum class ImageFormat { Jpeg, Png };

// The format named by the leading bytes (never by a file name); none for anything else.
std::optional<ImageFormat> image_format_of(std::span<const std::uint8_t> bytes);

// Colours of the drawing operation: 8-bit red, green, blue, alpha.
struct Rgba8 {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
};

// JPEG files are written at this quality.
inline constexpr int JPEG_QUALITY = 75;

class MagicImage {
 public:
  // Reads the whole file (read_image_bytes: regular files only, size and header limits) and
  // decodes it. The format comes from the leading bytes, never from the
  // file name; anything but JPEG and PNG fails.
  static Result<MagicImage> open(const std::filesystem::path& path);
  // The same, from bytes already in memory.
  static Result<MagicImage> from_bytes(std::span<const std::uint8_t> bytes);

  // The EXIF block of a JPEG or PNG file (none when it has none), from its container alone:
  // no pixel is decoded. Fails when the file cannot be read or is neither format.
  static Result<std::optional<std::vector<std::uint8_t>>> read_exif(
      const std::filesystem::path& path);

  // Draws the one-pixel outline of the rectangle with corners (left, top) and
  // (left + width - 1, top + height - 1), skipping points outside the image. A width or height
  // of 0 is taken as 1, so such a box still marks its place.
  void draw_bounding_box(std::int32_t left, std::int32_t top, std::uint32_t width,
                         std::uint32_t height, Rgba8 colour);

  // Encodes the image with the EXIF block and writes it as the file's new content, through a
  // temporary file renamed into place: a failure leaves an older file of that name as it was.
  Result<void> save(const std::filesystem::path& path) const;
  // The bytes that save() writes.
  Result<std::vector<std::uint8_t>> encode() const;

  const RasterImage& image() const { return image_; }
  std::uint32_t width() const { return image_.width; }
  std::uint32_t height() const { return image_.height; }
  ImageFormat format() const { return format_; }
  const std::optional<std::vector<std::uint8_t>>& exif() const { return exif_; }
  // The EXIF orientation tag (1 to 8), 1 without a block or tag.
  int orientation() const;

 private:
  MagicImage(RasterImage image, ImageFormat format, std::optional<std::vector<std::uint8_t>> exif)
      : image_(std::move(image)), format_(format), exif_(std::move(exif)) {}

  void set_pixel(std::int64_t x, std::int64_t y, std::span<const std::uint8_t> value);
  Result<std::vector<std::uint8_t>> encode_jpeg() const;
  Result<std::vector<std::uint8_t>> encode_png() const;

  RasterImage image_;
  ImageFormat format_;
  std::optional<std::vector<std::uint8_t>> exif_;
};

}  // namespace veldari::util::image
