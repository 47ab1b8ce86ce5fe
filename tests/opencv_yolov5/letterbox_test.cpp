/*
 * Checks how an image is fitted into a fixed network input and how detections are mapped back out
 * of it. letterbox_geometry works out the scaled size and the left and top padding.
 * letterbox_image paints the picture from that result, and yolov5_detections uses the same kind of
 * Letterbox to turn network pixels into fractions of the source image, so the geometry has to be
 * computed first. Expected values are literals worked out by hand.
 */
#include "opencv_yolov5/letterbox.hpp"
#include "opencv_yolov5/yolov5_scoring.hpp"

#include <gtest/gtest.h>

namespace veldari::opencv_yolov5 {
namespace {

TEST(Letterbox, GeometryKeepsTheAspectRatioAndSplitsThePadding) {
  struct Case {
    cv::Size image;
    cv::Size resized;
    // Halving an odd padding rounds down and the spare row or column goes to the far side: (1280 -
    // 427) / 2 = 426 on the left leaves 427 on the right.
    int left, top;
  };
  const cv::Size input(1280, 1280);
  const Case cases[] = {
      {{1280, 1280}, {1280, 1280}, 0, 0},  {{1920, 1080}, {1280, 720}, 0, 280},
      {{1280, 639}, {1280, 639}, 0, 320},   // 641 rows of padding: 320 above, 321 below
      {{3000, 2001}, {1280, 854}, 0, 213},  // 2001 * 1280 / 3000 = 853.76
      {{640, 480}, {1280, 960}, 0, 160},    // enlarged
      {{1000, 3000}, {427, 1280}, 426, 0},  // 426.67; 853 columns of padding
      {{1, 5000}, {1, 1280}, 639, 0},       // never narrower than one pixel
  };
  for (const auto& c : cases) {
    const Letterbox box = letterbox_geometry(c.image, input);
    EXPECT_EQ(box.resized, c.resized) << c.image;
    EXPECT_EQ(box.left, c.left) << c.image;
    EXPECT_EQ(box.top, c.top) << c.image;
  }
}

TEST(Letterbox, ImageResizedIntoGreyPadding) {
  cv::Mat image(2, 4, CV_8UC3, cv::Scalar(10, 20, 30));
  cv::Mat out;
  letterbox_image(image, letterbox_geometry(image.size(), cv::Size(8, 8)), out);
  ASSERT_EQ(out.size(), cv::Size(8, 8));
  // 8 x 4 picture, two grey rows above and below.
  for (int y = 0; y < 8; ++y) {
    const bool picture = y >= 2 && y < 6;
    const cv::Vec3b want = picture ? cv::Vec3b(10, 20, 30) : cv::Vec3b(114, 114, 114);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out.at<cv::Vec3b>(y, x), want) << x << "," << y;
  }
}

}  // namespace
}  // namespace veldari::opencv_yolov5

namespace veldari::opencv_yolov5 {
namespace {

// The worked example of docs/scoring.md, worked by hand there.
TEST(Yolov5Scoring, WorkedExample) {
  const float rows[][8] = {
      {640, 500, 400, 300, 0.9f, 0.8f, 0.1f, 0.05f},  // A
      {660, 510, 400, 300, 0.85f, 0.1f, 0.9f, 0.0f},  // B
      {1200, 700, 200, 300, 0.3f, 0.5f, 0.2f, 0.1f},  // C
      {645, 505, 380, 290, 0.6f, 0.7f, 0.0f, 0.0f},   // D
  };
  const int shape[] = {1, 4, 8};
  cv::Mat output(3, shape, CV_32F);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 8; ++c) output.ptr<float>(0, r)[c] = rows[r][c];
  }
  // The picture becomes 1280 x 720 with 280 rows above it. B's left edge is 660 - 200 = 460, and
  // 460 / 1280 = 0.359375; its top edge is 510 - 150 - 280 = 80 of 720.
  const Letterbox box = letterbox_geometry({1920, 1080}, {1280, 1280});
  auto got = yolov5_detections(output, box, 0.1f);
  ASSERT_TRUE(got.has_value());
  struct Want {
    std::uint32_t class_index;
    float confidence, x, y, width, height;
  };
  // Confidence is objectness times the best class score, highest first. D (0.6 * 0.7 = 0.42) is
  // absent: it lies inside A and shares its class. A and B also overlap heavily, but their classes
  // differ. C's right edge, 1300, is cut to 1280, leaving 180 / 1280 = 0.140625.
  const Want want[] = {
      {1, 0.765f, 0.359375f, 80.0f / 720, 0.3125f, 300.0f / 720},    // B
      {0, 0.72f, 0.34375f, 70.0f / 720, 0.3125f, 300.0f / 720},      // A
      {0, 0.15f, 0.859375f, 270.0f / 720, 0.140625f, 300.0f / 720},  // C, cut at the right
  };
  ASSERT_EQ(got->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& d = (*got)[i];
    EXPECT_EQ(d.class_index, want[i].class_index) << i;
    EXPECT_NEAR(d.confidence, want[i].confidence, 1e-6) << i;
    EXPECT_NEAR(d.x, want[i].x, 1e-6) << i;
    EXPECT_NEAR(d.y, want[i].y, 1e-6) << i;
    EXPECT_NEAR(d.width, want[i].width, 1e-6) << i;
    EXPECT_NEAR(d.height, want[i].height, 1e-6) << i;
  }
  // At the typical threshold C goes.
  EXPECT_EQ(yolov5_detections(output, box, 0.2f)->size(), 2u);
}

}  // namespace
}  // namespace veldari::opencv_yolov5
