#include "util/image/magic_image.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <new>
#include <string>
#include <string_view>

#include "util/atomic_file.hpp"
#include "util/image/exif_orientation.hpp"
#include "util/image/jpeg_codec.hpp"
#include "util/image/jpeg_container.hpp"
#include "util/image/png_codec.hpp"
#include "util/image/png_container.hpp"
#include "util/utf8.hpp"

namespace veldari::util::image {

namespace {

constexpr std::array<std::uint8_t, 5> JFIF_HEADER = {'J', 'F', 'I', 'F', 0};

template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& prefix) {
  return bytes.size() >= N && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The EXIF block of a file in `format`, from its container; fails on a damaged container.
Result<std::optional<std::span<const std::uint8_t>>> exif_block(std::span<const std::uint8_t> bytes,
                                                                ImageFormat format) {
  if (format == ImageFormat::Jpeg) {
    auto segments = jpeg::parse(bytes);
    if (!segments) return std::unexpected(segments.error());
    return jpeg::find_exif(*segments);
  }
  auto chunks = png::parse(bytes);
  if (!chunks) return std::unexpected(chunks.error());
  return png::find_exif(*chunks);
}

}  // namespace

std::optional<ImageFormat> image_format_of(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, png::SIGNATURE)) return ImageFormat::Png;
  if (starts_with(bytes, std::array<std::uint8_t, 3>{0xFF, 0xD8, 0xFF})) return ImageFormat::Jpeg;
  return std::nullopt;
}

Result<MagicImage> MagicImage::open(const std::filesystem::path& path) {
  auto bytes = read_image_bytes(path, 1);
  if (!bytes) return fail(std::move(bytes.error().message));
  auto image = from_bytes(*bytes);
  if (!image) return fail(to_valid_utf8(path.native()) + ": " + image.error().message);
  return image;
}

Result<std::optional<std::vector<std::uint8_t>>> MagicImage::read_exif(
    const std::filesystem::path& path) {
  using Block = std::optional<std::vector<std::uint8_t>>;
  // A JPEG file's EXIF segment comes before its image data: the head of the file is enough
  // nearly always, and a run over a folder of photos need not read each one whole again.
  // Anything but a regular file (a pipe waits for a writer) is left to read_image_bytes to
  // refuse.
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    constexpr std::size_t HEAD = std::size_t{1} << 20;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> head(HEAD);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (image_format_of(head) == ImageFormat::Jpeg) {
      if (const auto found = jpeg::find_exif_in_head(head)) {
        if (!*found) return Block();
        return Block(std::in_place, (*found)->begin(), (*found)->end());
      }
    }
  }
  auto file = read_image_bytes(path, 1);
  if (!file) return fail(std::move(file.error().message));
  const std::span<const std::uint8_t> bytes(*file);
  const auto format = image_format_of(bytes);
  if (!format) return fail(path.string() + ": not a JPEG or PNG file");
  auto block = exif_block(bytes, *format);
  if (!block) return std::unexpected(block.error());
  if (!*block) return Block();
  return Block(std::in_place, (*block)->begin(), (*block)->end());
}

Result<MagicImage> MagicImage::from_bytes(std::span<const std::uint8_t> bytes) {
  const auto format = image_format_of(bytes);
  if (!format) return fail("not a JPEG or PNG file");

  // The container comes first: it is cheap, and a damaged header fails before any decoding.
  auto block = exif_block(bytes, *format);
  if (!block) return std::unexpected(block.error());

  auto decoded = *format == ImageFormat::Jpeg ? jpeg::decode(bytes, DECODER_MEMORY_LIMIT)
                                              : png::decode(bytes, DECODER_MEMORY_LIMIT);
  if (!decoded) return std::unexpected(decoded.error());

  std::optional<std::vector<std::uint8_t>> exif;
  if (*block) exif.emplace((*block)->begin(), (*block)->end());
  return MagicImage(std::move(*decoded), *format, std::move(exif));
}

int MagicImage::orientation() const { return exif_ ? exif_orientation(*exif_) : 1; }

void MagicImage::set_pixel(std::int64_t x, std::int64_t y, std::span<const std::uint8_t> value) {
  const std::size_t at =
      static_cast<std::size_t>(y) * image_.row_bytes() + static_cast<std::size_t>(x) * value.size();
  std::copy(value.begin(), value.end(), image_.pixels.begin() + static_cast<std::ptrdiff_t>(at));
}

void MagicImage::draw_bounding_box(std::int32_t left, std::int32_t top, std::uint32_t width,
                                   std::uint32_t height, Rgba8 colour) {
  if (image_.width == 0 || image_.height == 0) return;
  // 64-bit corners: left + width - 1 cannot wrap around, however large the box.
  const std::int64_t x0 = left;
  const std::int64_t y0 = top;
  const std::int64_t x1 = x0 + std::max<std::uint32_t>(width, 1) - 1;
  const std::int64_t y1 = y0 + std::max<std::uint32_t>(height, 1) - 1;

  // The colour in the image's own layout, once.
  const unsigned luma = (1063u * colour.r + 3576u * colour.g + 361u * colour.b) / 5000u;
  std::array<unsigned, 4> channels{};
  switch (image_.layout) {
    case PixelLayout::Grey:
      channels = {luma, 0, 0, 0};
      break;
    case PixelLayout::GreyAlpha:
      channels = {luma, colour.a, 0, 0};
      break;
    case PixelLayout::Rgb:
      channels = {colour.r, colour.g, colour.b, 0};
      break;
    case PixelLayout::Rgba:
      channels = {colour.r, colour.g, colour.b, colour.a};
      break;
  }
  std::array<std::uint8_t, 8> value{};
  const std::size_t n = image_.channels();
  for (std::size_t c = 0; c < n; ++c) {
    if (image_.bit_depth == 16) {
      // v * 257 has the same byte twice, so byte order does not matter.
      value[2 * c] = value[2 * c + 1] = static_cast<std::uint8_t>(channels[c]);
    } else {
      value[c] = static_cast<std::uint8_t>(channels[c]);
    }
  }
  const std::span<const std::uint8_t> pixel(value.data(), image_.bytes_per_pixel());

  const std::int64_t w = image_.width;
  const std::int64_t h = image_.height;
  // Every edge is horizontal or vertical, for which Bresenham's line sets exactly the integer
  // points from one end to the other. Clipping the span to the image first gives the same
  // points without walking the part outside it.
  auto horizontal = [&](std::int64_t y, std::int64_t from, std::int64_t to) {
    if (y < 0 || y >= h) return;
    for (std::int64_t x = std::max<std::int64_t>(from, 0); x <= std::min(to, w - 1); ++x) {
      set_pixel(x, y, pixel);
    }
  };
  auto vertical = [&](std::int64_t x, std::int64_t from, std::int64_t to) {
    if (x < 0 || x >= w) return;
    for (std::int64_t y = std::max<std::int64_t>(from, 0); y <= std::min(to, h - 1); ++y) {
      set_pixel(x, y, pixel);
    }
  };
  horizontal(y0, x0, x1);  // top
  horizontal(y1, x0, x1);  // bottom
  vertical(x0, y0, y1);    // left
  vertical(x1, y0, y1);    // right
}

Result<std::vector<std::uint8_t>> MagicImage::encode_jpeg() const {
  auto encoded = jpeg::encode(image_, JPEG_QUALITY);
  if (!encoded) return encoded;
  auto segments = jpeg::parse(*encoded);
  if (!segments) return fail("encoder output unreadable: " + segments.error().message);
  std::erase_if(*segments, jpeg::is_exif_segment);

  std::vector<std::uint8_t> payload;
  if (exif_) {
    if (exif_->size() > jpeg::MAX_PAYLOAD - jpeg::EXIF_HEADER.size()) {
      return fail("EXIF block too large for one JPEG segment");
    }
    payload.reserve(jpeg::EXIF_HEADER.size() + exif_->size());
    payload.insert(payload.end(), jpeg::EXIF_HEADER.begin(), jpeg::EXIF_HEADER.end());
    payload.insert(payload.end(), exif_->begin(), exif_->end());
    // EXIF readers expect the APP1 segment right after the JFIF APP0 segment (or first of all).
    auto at = std::find_if(segments->begin(), segments->end(), [](const jpeg::Segment& s) {
      return s.marker == jpeg::MARKER_APP0 && starts_with(s.payload, JFIF_HEADER);
    });
    at = at == segments->end() ? segments->begin() : at + 1;
    segments->insert(at, jpeg::Segment{jpeg::MARKER_APP1, true, payload, {}});
  }
  return jpeg::serialize(*segments);
}

Result<std::vector<std::uint8_t>> MagicImage::encode_png() const {
  auto encoded = png::encode(image_);
  if (!encoded) return encoded;
  auto chunks = png::parse(*encoded);
  if (!chunks) return fail("encoder output unreadable: " + chunks.error().message);
  std::erase_if(*chunks, [](const png::Chunk& c) { return c.is("eXIf"); });
  if (exif_) {
    auto at = std::find_if(chunks->begin(), chunks->end(),
                           [](const png::Chunk& c) { return c.is("IEND"); });
    chunks->insert(at, png::make_chunk("eXIf", *exif_));
  }
  return png::serialize(*chunks);
}

Result<std::vector<std::uint8_t>> MagicImage::encode() const {
  try {
    return format_ == ImageFormat::Jpeg ? encode_jpeg() : encode_png();
  } catch (const std::bad_alloc&) {
    return fail("out of memory encoding the image");
  }
}

Result<void> MagicImage::save(const std::filesystem::path& path) const {
  auto bytes = encode();
  if (!bytes) return std::unexpected(bytes.error());
  return write_file_atomic(
      path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace veldari::util::image
