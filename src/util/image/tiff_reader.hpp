#pragma once
// Reading the TIFF structure of an EXIF block: byte order, 16- and 32-bit values at offsets, each
// read checked against the end of the block.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "util/image/jpeg_container.hpp"

namespace veldari::util::image {

// The TIFF structure of an EXIF block. Some writers put the JPEG segment's "Exif\0\0" header
// into a PNG eXIf chunk as well; it is skipped.
inline std::span<const std::uint8_t> exif_tiff(std::span<const std::uint8_t> exif) {
  const auto& header = jpeg::EXIF_HEADER;
  if (exif.size() >= header.size() && std::equal(header.begin(), header.end(), exif.begin())) {
    return exif.subspan(header.size());
  }
  return exif;
}

class TiffReader {
 public:
  explicit TiffReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool init() {
    if (data_.size() < 8) return false;
    if (data_[0] == 'I' && data_[1] == 'I') {
      little_ = true;
    } else if (data_[0] == 'M' && data_[1] == 'M') {
      little_ = false;
    } else {
      return false;
    }
    std::uint16_t magic = 0;
    return u16(2, magic) && magic == 42;
  }

  bool u16(std::size_t pos, std::uint16_t& out) const {
    if (pos > data_.size() || data_.size() - pos < 2) return false;
    const unsigned a = data_[pos], b = data_[pos + 1];
    out = static_cast<std::uint16_t>(little_ ? (b << 8) | a : (a << 8) | b);
    return true;
  }

  bool u32(std::size_t pos, std::uint32_t& out) const {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(pos, little_ ? lo : hi) || !u16(pos + 2, little_ ? hi : lo)) return false;
    out = (std::uint32_t{hi} << 16) | lo;
    return true;
  }

  // The `n` bytes at `pos`.
  bool bytes(std::size_t pos, std::size_t n, std::span<const std::uint8_t>& out) const {
    if (pos > data_.size() || data_.size() - pos < n) return false;
    out = data_.subspan(pos, n);
    return true;
  }

 private:
  std::span<const std::uint8_t> data_;
  bool little_ = true;
};

}  // namespace veldari::util::image
