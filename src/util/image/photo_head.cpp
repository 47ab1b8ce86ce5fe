#include "util/image/photo_head.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include "util/image/exif_date_time.hpp"
#include "util/image/exif_orientation.hpp"
#include "util/image/jpeg_container.hpp"
#include "util/image/magic_image.hpp"

namespace veldari::util::image {
namespace {

std::vector<std::uint8_t> read_head(std::ifstream& in, std::size_t size) {
  std::vector<std::uint8_t> head(size);
  in.clear();
  in.seekg(0);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

std::uint32_t big_endian(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

PhotoHead shown(std::optional<std::array<std::uint32_t, 2>> stored,
                std::optional<std::span<const std::uint8_t>> exif) {
  PhotoHead out;
  const int orientation = exif ? exif_orientation(*exif) : 1;
  if (stored && (*stored)[0] > 0 && (*stored)[1] > 0) {
    out.shown_size = swaps_axes(orientation) ? std::array{(*stored)[1], (*stored)[0]} : *stored;
  }
  if (exif) out.taken = exif_date_time(*exif);
  return out;
}

}  // namespace

PhotoHead read_photo_head(const std::filesystem::path& path) {
  // Regular files only: a pipe in a photo's place would wait for a writer.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The EXIF segment (with its thumbnail) and the frame header come first in nearly every
  // camera's files; a file whose head holds neither gets one longer look.
  constexpr std::size_t LONGEST = std::size_t{1} << 20;
  for (const std::size_t size : {std::size_t{64} << 10, LONGEST}) {
    const auto head = read_head(in, size);
    const auto format = image_format_of(head);
    if (format == ImageFormat::Png) {
      // IHDR is the first chunk: its width and height follow the signature and chunk header.
      if (head.size() < 24) return {};
      const std::array stored{big_endian(head, 16), big_endian(head, 20)};
      auto exif = MagicImage::read_exif(path);
      if (exif && *exif) return shown(stored, std::span<const std::uint8_t>(**exif));
      return shown(stored, std::nullopt);
    }
    if (format != ImageFormat::Jpeg) return {};
    const auto facts = jpeg::read_head(head);
    if (!facts) return {};
    if (facts->complete || (facts->exif && facts->size) || head.size() < size || size == LONGEST) {
      return shown(facts->size, facts->exif);
    }
  }
  return {};
}

}  // namespace veldari::util::image
