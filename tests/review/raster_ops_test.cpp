#include "review/raster_ops.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldari::review {
namespace {

using util::image::PixelLayout;
using util::image::RasterImage;

RasterImage grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixels) {
  return RasterImage{w, h, PixelLayout::Grey, 8, std::move(pixels)};
}

TEST(Shrink, AveragesTheAreaEachOutputPixelCovers) {
  // Halving: each output pixel is the mean of a 2x2 block.
  const auto half = shrink(grey(4, 2, {0, 100, 200, 40, 100, 0, 40, 200}), 2, 1);
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{50, 120}));

  // Three to two: the middle input pixel is shared half and half.
  const auto thirds = shrink(grey(3, 1, {0, 90, 180}), 2, 1);
  EXPECT_EQ(thirds.pixels, (std::vector<std::uint8_t>{30, 150}));

  // RGB channels stay apart; a uniform image stays uniform whatever the ratio.
  RasterImage rgb{7, 5, PixelLayout::Rgb, 8, {}};
  for (int i = 0; i < 35; ++i) rgb.pixels.insert(rgb.pixels.end(), {10, 128, 250});
  const auto small = shrink(rgb, 3, 2);
  ASSERT_EQ(small.pixels.size(), 3u * 2u * 3u);
  for (std::size_t i = 0; i < small.pixels.size(); i += 3) {
    EXPECT_EQ(small.pixels[i], 10);
    EXPECT_EQ(small.pixels[i + 1], 128);
    EXPECT_EQ(small.pixels[i + 2], 250);
  }
}

// Pixels of a 3x2 grey image named a..f row by row, and what a viewer shows under each EXIF
// orientation (the standard's definitions, written out).
TEST(Orientation, ShowsTheImageAsAViewerDoes) {
  const RasterImage stored = grey(3, 2, {'a', 'b', 'c', 'd', 'e', 'f'});
  struct Case {
    int orientation;
    std::uint32_t width;
    std::string shown;
  };
  for (const Case& c :
       {Case{1, 3, "abcdef"}, Case{2, 3, "cbafed"}, Case{3, 3, "fedcba"}, Case{4, 3, "defabc"},
        Case{5, 2, "adbecf"}, Case{6, 2, "daebfc"}, Case{7, 2, "fcebda"}, Case{8, 2, "cfbead"},
        Case{0, 3, "abcdef"}, Case{9, 3, "abcdef"}}) {
    const RasterImage shown = apply_orientation(stored, c.orientation);
    EXPECT_EQ(shown.width, c.width) << c.orientation;
    EXPECT_EQ(shown.height, 6 / c.width) << c.orientation;
    EXPECT_EQ(std::string(shown.pixels.begin(), shown.pixels.end()), c.shown) << c.orientation;
  }
}

TEST(ToEightBits, KeepsHighBytesAndLaysAlphaOverBlack) {
  // 16-bit RGBA, one pixel: colour (0xFF00, 0x8000, 0x0100), alpha half.
  const RasterImage rgba16{
      1, 1, PixelLayout::Rgba, 16, {0xFF, 0x00, 0x80, 0x00, 0x01, 0x00, 0x80, 0x00}};
  const auto rgb = to_grey_or_rgb8(rgba16);
  EXPECT_EQ(rgb.layout, PixelLayout::Rgb);
  EXPECT_EQ(rgb.bit_depth, 8);
  EXPECT_EQ(rgb.pixels, (std::vector<std::uint8_t>{128, 64, 1}));

  const RasterImage grey_alpha{2, 1, PixelLayout::GreyAlpha, 8, {200, 255, 200, 0}};
  const auto g = to_grey_or_rgb8(grey_alpha);
  EXPECT_EQ(g.layout, PixelLayout::Grey);
  EXPECT_EQ(g.pixels, (std::vector<std::uint8_t>{200, 0}));
}

}  // namespace
}  // namespace veldari::review
