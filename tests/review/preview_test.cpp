#include "review/preview.hpp"

#include <gtest/gtest.h>

#include "preview_support.hpp"
#include "util/image/magic_image.hpp"

namespace veldari::review {
namespace {

using namespace testing;

util::image::RasterImage decoded(const Preview& preview) {
  return util::image::jpeg::decode(preview.jpeg, util::image::DECODER_MEMORY_LIMIT).value();
}

TEST(Preview, JpegIsReducedWhileDecodingAndShrunkToTheSide) {
  // 1600x1200 with the right quarter white: the thumbnail of side 200 is 200x150 and keeps it.
  const auto photo = black_with_white(1600, 1200, 1200, 0, 1600, 1200);
  const Bytes file = util::image::jpeg::encode(photo, 92).value();
  for (std::uint32_t side : {200u, 512u, 1024u, 2048u}) {
    const auto preview = make_preview(file, side);
    ASSERT_TRUE(preview) << preview.error().message;
    const std::uint32_t w = std::min(side, 1600u);
    EXPECT_EQ(preview->width, w) << side;
    EXPECT_EQ(preview->height, w * 3 / 4) << side;
    const auto image = decoded(*preview);
    EXPECT_EQ(image.width, preview->width);
    EXPECT_LT(level(image, w / 8, image.height / 2), 40) << side;
    EXPECT_GT(level(image, w * 7 / 8, image.height / 2), 215) << side;
  }
}

TEST(Preview, ReducedDecodeStillCoversTheSide) {
  // The reduction stops where one more halving would fall below the side asked for.
  const auto photo = black_with_white(4000, 3000, 0, 0, 10, 10);
  const Bytes file = util::image::jpeg::encode(photo, 75).value();
  struct Case {
    std::uint32_t side;
    std::uint32_t width;
  };
  for (const Case& c : {Case{500, 500}, Case{501, 1000}, Case{1000, 1000}, Case{1001, 2000},
                        Case{2001, 4000}, Case{1, 500}}) {
    const auto image =
        util::image::jpeg::decode_reduced(file, util::image::DECODER_MEMORY_LIMIT, c.side);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width) << c.side;
  }
}

TEST(Preview, OrientationIsAppliedSoThePictureIsUpright) {
  // Stored landscape with the white block top left; orientation 6 shows it portrait with the
  // block top right, orientation 8 bottom left, 3 bottom right.
  const auto photo = black_with_white(800, 600, 0, 0, 200, 150);
  struct Case {
    int orientation;
    std::uint32_t width;
    std::uint32_t height;
    double white_x;  // where the block shows, as fractions
    double white_y;
  };
  for (const Case& c : {Case{1, 400, 300, 0.1, 0.1}, Case{6, 300, 400, 0.9, 0.1},
                        Case{8, 300, 400, 0.1, 0.9}, Case{3, 400, 300, 0.9, 0.9}}) {
    const auto preview = make_preview(jpeg_with_orientation(photo, c.orientation), 400);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->width, c.width) << c.orientation;
    EXPECT_EQ(preview->height, c.height) << c.orientation;
    const auto image = decoded(*preview);
    const auto at = [&](double fx, double fy) {
      return level(image, static_cast<std::uint32_t>(fx * image.width),
                   static_cast<std::uint32_t>(fy * image.height));
    };
    EXPECT_GT(at(c.white_x, c.white_y), 215) << c.orientation;
    EXPECT_LT(at(1 - c.white_x, 1 - c.white_y), 40) << c.orientation;
  }
}

TEST(Preview, PngOfAnyLayoutBecomesAJpeg) {
  // 16-bit grey with alpha, half of it transparent: that half is laid over black.
  util::image::RasterImage png{64, 32, util::image::PixelLayout::GreyAlpha, 16, {}};
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const std::uint8_t alpha = x < 32 ? 0xFF : 0;
      png.pixels.insert(png.pixels.end(), {0xF0, 0x00, alpha, alpha});
    }
  }
  const auto preview = make_preview(util::image::png::encode(png).value(), 32);
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_EQ(preview->width, 32u);
  EXPECT_EQ(preview->height, 16u);
  const auto image = decoded(*preview);
  EXPECT_GT(level(image, 4, 8), 220);
  EXPECT_LT(level(image, 28, 8), 20);
}

TEST(Preview, RefusesWhatIsNoPicture) {
  EXPECT_FALSE(make_preview(Bytes{'B', 'M', 0, 0}, 256));
  EXPECT_FALSE(make_preview(Bytes{}, 256));
  // A JPEG cut off inside its header.
  const Bytes file = util::image::jpeg::encode(black_with_white(64, 64, 0, 0, 1, 1), 75).value();
  EXPECT_FALSE(make_preview(Bytes(file.begin(), file.begin() + 30), 256));
}

}  // namespace
}  // namespace veldari::review
