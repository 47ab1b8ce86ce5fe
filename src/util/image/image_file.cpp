#include "util/image/image_file.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "util/image/jpeg_container.hpp"
#include "util/image/png_container.hpp"
#include "util/utf8.hpp"

namespace veldari::util::image {
namespace {

std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 8) | b[at + 1];
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (be16(b, at) << 16) | be16(b, at + 2);
}

std::string too_large(std::uint64_t width, std::uint64_t height) {
  return "image of " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels needs more than the decoder memory limit of " +
         std::to_string(DECODER_MEMORY_LIMIT >> 20) + " MiB";
}

// SOFn markers: C0 to CF without DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_header(std::uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Every scan begins with an SOS marker, FF DA. Inside entropy-coded data an FF byte is always
// followed by 00 (a stuffed byte), a restart marker or the next marker, so counting FF DA pairs
// counts the scans without decoding.
std::size_t later_scans(std::span<const std::uint8_t> tail, std::size_t stop_after) {
  std::size_t scans = 0;
  const std::uint8_t* p = tail.data();
  const std::uint8_t* end = p + tail.size();
  while (p + 1 < end) {
    const void* hit = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p - 1));
    if (hit == nullptr) break;
    p = static_cast<const std::uint8_t*>(hit) + 1;
    if (*p == jpeg::MARKER_SOS && ++scans > stop_after) break;
  }
  return scans;
}

Result<void> check_jpeg(std::span<const std::uint8_t> bytes, unsigned channels) {
  // A damaged container is the decoder's to judge; only what the header claims is refused here.
  auto segments = jpeg::parse(bytes);
  if (!segments || segments->empty()) return {};
  for (const auto& segment : *segments) {
    if (!is_frame_header(segment.marker) || segment.payload.size() < 6) continue;
    const std::uint64_t height = be16(segment.payload, 1);
    const std::uint64_t width = be16(segment.payload, 3);
    // CMYK (4 components) comes out as three channels, like colour.
    const unsigned components = std::min<unsigned>(segment.payload[5], 3);
    if (width * height * std::max(components, channels) > DECODER_MEMORY_LIMIT) {
      return fail("JPEG " + too_large(width, height));
    }
    break;
  }
  const auto& last = segments->back();
  if (last.marker == jpeg::MARKER_SOS &&
      later_scans(last.tail, jpeg::MAX_SCANS - 1) > jpeg::MAX_SCANS - 1) {
    return fail("JPEG has more than " + std::to_string(jpeg::MAX_SCANS) + " scans");
  }
  return {};
}

Result<void> check_png(std::span<const std::uint8_t> bytes, unsigned channels) {
  // IHDR comes first: signature (8), length (4), type (4), width (4), height (4), depth, colour.
  if (bytes.size() < 8 + 8 + 13 || std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return {};  // damaged: the decoder's to judge
  }
  const std::uint64_t width = be32(bytes, 16);
  const std::uint64_t height = be32(bytes, 20);
  const unsigned depth = bytes[24] == 16 ? 2 : 1;
  unsigned samples = 1;
  switch (bytes[25]) {
    case 2:  // RGB
      samples = 3;
      break;
    case 3:  // palette: expanded to RGB or RGBA
    case 6:  // RGBA
      samples = 4;
      break;
    case 4:  // grey with alpha
      samples = 2;
      break;
    default:
      break;
  }
  if (width * height * std::max(samples * depth, channels) > DECODER_MEMORY_LIMIT) {
    return fail("PNG " + too_large(width, height));
  }
  return {};
}

}  // namespace

Result<void> check_image_header(std::span<const std::uint8_t> bytes, unsigned channels) {
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
    return check_jpeg(bytes, channels);
  }
  if (bytes.size() >= png::SIGNATURE.size() &&
      std::equal(png::SIGNATURE.begin(), png::SIGNATURE.end(), bytes.begin())) {
    return check_png(bytes, channels);
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, ReadFailure> read_image_bytes(
    const std::filesystem::path& path, unsigned channels) {
  auto file = read_regular_file(path, MAX_IMAGE_FILE_SIZE);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = std::move(file->bytes);
  if (auto checked = check_image_header(bytes, channels); !checked) {
    return std::unexpected(
        ReadFailure{true, to_valid_utf8(path.native()) + ": " + checked.error().message});
  }
  return bytes;
}

}  // namespace veldari::util::image
