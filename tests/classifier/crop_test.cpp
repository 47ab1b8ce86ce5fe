/*
 * Checks how a box given in fractions of the image becomes a whole-pixel region and then a crop of
 * the network's size. The first test compares the rectangles from box_pixels and crop_region,
 * which may reach outside the image. The second paints a patch and reads the mean colour of what
 * make_crop returns, which shows how much came from the box, its surroundings and the fill. The
 * last covers reuse of the output buffer and boxes that miss the image.
 */
#include "classifier/crop.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace veldari::classifier {
namespace {

const cv::Size IMAGE(640, 480);
const cv::Scalar RED(0, 0, 255);  // BGR

// Gives a pixel rectangle as fractions of IMAGE: {96, 96, 64, 64} becomes {0.15, 0.2, 0.1,
// 0.1333...}, which rounding must bring back to the same pixels.
Box box_of(cv::Rect r) {
  return {static_cast<double>(r.x) / IMAGE.width, static_cast<double>(r.y) / IMAGE.height,
          static_cast<double>(r.width) / IMAGE.width, static_cast<double>(r.height) / IMAGE.height};
}

TEST(CropRule, BoxesRoundToWholePixelsAndSquaresGrowAboutTheCentre) {
  struct Case {
    const char* what;
    Box box;
    Crop crop;
    cv::Rect pixels, region;
  };
  // In the first case the left edge is 0.1001 * 640 = 64.064 and the right 0.4001 * 640 = 256.064,
  // which round to 64 and 256, a width of 192. A margin of 0.5 adds half the side on each side, so
  // 64 becomes 128.
  const Case cases[] = {
      {"edges rounded",
       {0.1001, 0.2, 0.3, 0.4},
       {CropRule::stretch},
       {64, 96, 192, 192},
       {64, 96, 192, 192}},
      {"a box of no size keeps one pixel",
       {0.5, 0.5, 0.0, 0.0},
       {CropRule::stretch},
       {320, 240, 1, 1},
       {320, 240, 1, 1}},
      {"wide box to a square",
       box_of({96, 112, 64, 32}),
       {CropRule::square},
       {96, 112, 64, 32},
       {96, 96, 64, 64}},
      {"odd difference: the extra pixel below",
       box_of({96, 112, 64, 33}),
       {CropRule::square},
       {96, 112, 64, 33},
       {96, 96, 64, 64}},
      {"margin on every side",
       box_of({96, 96, 64, 64}),
       {CropRule::square, 0.5},
       {96, 96, 64, 64},
       {64, 64, 128, 128}},
      {"past the top left",
       box_of({0, 0, 64, 64}),
       {CropRule::square, 0.5},
       {0, 0, 64, 64},
       {-32, -32, 128, 128}},
      {"a box reaching past the right",
       {0.9, 0.5, 0.375, 0.1},
       {CropRule::stretch},
       {576, 240, 240, 48},
       {576, 240, 240, 48}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(box_pixels(c.box, IMAGE), c.pixels) << c.what;
    EXPECT_EQ(crop_region(c.box, IMAGE, c.crop), c.region) << c.what;
  }
}

TEST(CropRule, CropsHoldTheBoxTheFillAndNothingElse) {
  // A black photo with one red patch; the crops' geometry is chosen so that every edge falls
  // on a whole input pixel, which makes the area-averaged means exact.
  struct Case {
    const char* what;
    cv::Rect patch;  // painted red
    Box box;
    Crop crop;
    cv::Size size;
    cv::Scalar mean;  // BGR of the crop
  };
  // Crop takes its fill as RGB while the expected means are BGR, so this blue shows up in the
  // first mean.
  const std::array<std::uint8_t, 3> blue = {0, 0, 255};
  // Past the top left, the region is 128x128 and 96x96 of it lies in the image. The fill is
  // therefore 1 - 0.5625 = 0.4375 of the crop, and the 64x64 patch a quarter, 63.75 of 255.
  const Case cases[] = {
      {"square box",
       {96, 96, 64, 64},
       box_of({96, 96, 64, 64}),
       {CropRule::square},
       {32, 32},
       {0, 0, 255}},
      {"wide box: half the square",
       {96, 112, 64, 32},
       box_of({96, 112, 64, 32}),
       {CropRule::square},
       {32, 32},
       {0, 0, 127.5}},
      {"margin: a quarter of the square",
       {96, 96, 64, 64},
       box_of({96, 96, 64, 64}),
       {CropRule::square, 0.5},
       {32, 32},
       {0, 0, 63.75}},
      {"past the top left: the rest is the fill",
       {0, 0, 64, 64},
       box_of({0, 0, 64, 64}),
       {CropRule::square, 0.5, blue},
       {32, 32},
       {255 * 0.4375, 0, 63.75}},
      {"past the bottom right",
       {608, 448, 32, 32},
       box_of({608, 448, 32, 32}),
       {CropRule::square, 0.5, blue},
       {32, 32},
       {255 * 0.4375, 0, 63.75}},
      {"stretch: the box as it is",
       {96, 96, 64, 64},
       box_of({96, 96, 64, 128}),
       {CropRule::stretch},
       {32, 32},
       {0, 0, 127.5}},
      {"stretch to an input that is not square",
       {96, 96, 64, 64},
       box_of({96, 96, 64, 128}),
       {CropRule::stretch},
       {48, 40},
       {0, 0, 127.5}},
      {"stretch past the edge: cut, no fill",
       {600, 400, 40, 80},
       {600.0 / 640, 400.0 / 480, 0.125, 0.25},
       {CropRule::stretch},
       {32, 32},
       {0, 0, 255}},
  };
  for (const Case& c : cases) {
    cv::Mat image(IMAGE, CV_8UC3, cv::Scalar::all(0));
    cv::rectangle(image, c.patch, RED, cv::FILLED);
    cv::Mat out;
    auto made = make_crop(image, c.box, c.crop, c.size, out);
    ASSERT_TRUE(made) << c.what << ": " << made.error().message;
    ASSERT_EQ(out.size(), c.size) << c.what;
    ASSERT_EQ(out.type(), CV_8UC3) << c.what;
    const cv::Scalar mean = cv::mean(out);
    for (int ch = 0; ch < 3; ++ch) EXPECT_DOUBLE_EQ(mean[ch], c.mean[ch]) << c.what << " " << ch;
  }
}

TEST(CropRule, ACropReusesItsBufferAndFailsOutsideTheImage) {
  cv::Mat image(IMAGE, CV_8UC3, RED);
  cv::Mat out;
  ASSERT_TRUE(make_crop(image, box_of({0, 0, 64, 64}), {CropRule::square, 0.5}, {32, 32}, out));
  const uchar* buffer = out.data;
  // The same output size and type let cv::Mat keep its allocation, so the data pointer must not
  // move.
  ASSERT_TRUE(make_crop(image, box_of({96, 96, 64, 64}), {CropRule::square}, {32, 32}, out));
  EXPECT_EQ(out.data, buffer);

  for (Crop crop : {Crop{CropRule::square}, Crop{CropRule::stretch}}) {
    // The left edge is 1.2 * 640 = 768, beyond the last column, so neither rule has a pixel to
    // show.
    auto outside = make_crop(image, {1.2, 0.1, 0.1, 0.1}, crop, {32, 32}, out);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "The crop of the box holds no pixel of the image.");
  }
}

}  // namespace
}  // namespace veldari::classifier
