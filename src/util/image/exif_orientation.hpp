#pragma once
// EXIF orientation: reading the tag, and mapping rectangles between the frame a viewer shows
// (orientation applied) and the pixel grid as stored.

#include <cstdint>
#include <span>

namespace veldari::util::image {

// The Orientation tag (0x0112) of IFD0 of an EXIF block (a TIFF structure, as carried after
// "Exif\0\0" in JPEG and in the PNG eXIf chunk). 1 when absent, malformed or out of 1..8.
int exif_orientation(std::span<const std::uint8_t> exif);

// Orientations 5 to 8 swap width and height when applied.
constexpr bool swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

// A rectangle of whole pixels, both corners included.
struct PixelRect {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// Maps a rectangle given in the displayed frame onto the stored grid of an image `stored_width`
// by `stored_height` pixels whose tag is `orientation`. The result is normalised (left <= right,
// top <= bottom). Orientation 1 and unknown values return the rectangle unchanged.
PixelRect displayed_to_stored(const PixelRect& displayed, int orientation,
                              std::uint32_t stored_width, std::uint32_t stored_height);

}  // namespace veldari::util::image
