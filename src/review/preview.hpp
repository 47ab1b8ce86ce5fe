#pragma once
// Previews of a photo for the review screen: decoded no larger than needed, shrunk to fit a
// square, turned as a viewer shows it, and encoded as JPEG.

#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"

namespace veldari::review {

// The sides a page may ask for: thumbnails up to THUMB_MAX_SIDE, the large view IMAGE_SIDE.
inline constexpr std::uint32_t THUMB_MAX_SIDE = 512;
inline constexpr std::uint32_t IMAGE_SIDE = 2048;
inline constexpr int PREVIEW_QUALITY = 82;

struct Preview {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;  // of the displayed frame (orientation applied)
  std::uint32_t height = 0;
};

// Makes the preview of a JPEG or PNG file's bytes whose long side is `long_side`, or the image's
// own long side when that is smaller (nothing is enlarged). The decoder memory limit of the
// image export applies.
util::Result<Preview> make_preview(std::span<const std::uint8_t> bytes, std::uint32_t long_side);

}  // namespace veldari::review
