#include "structures/structures.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace s = veldari::structures;
namespace y = veldari::opencv_yolov5;

TEST(Categories, LabelsByClassIndex) {
  struct Case {
    std::uint32_t class_index;
    std::uint32_t id;
    const char* label;
  };
  for (const Case c : {Case{0, 1, "Animal"}, Case{1, 2, "Human"}, Case{2, 3, "Vehicle"}}) {
    EXPECT_EQ(s::category_id(c.class_index), c.id);
    EXPECT_EQ(s::category_label(c.id), c.label);
  }
  EXPECT_EQ(s::category_label(0), "Empty");
  EXPECT_EQ(s::category_label(4), std::nullopt);
}

TEST(Conversion, NoDetectionsGivesSuccessForm) {
  auto r = s::from_yolo(y::YoloImageDetections{"/a/b.jpg", {}, 640, 480});
  EXPECT_EQ(r.file, "/a/b.jpg");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.image_width, 640u);
  EXPECT_EQ(r.image_height, 480u);
  EXPECT_TRUE(r.detections.empty());
}

TEST(Conversion, KeepsOrderAndBitsAndDropsUnlabelledClasses) {
  const float odd = std::nextafter(0.3f, 1.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  y::YoloImageDetections src{"x.jpg",
                             {{0.9f, 0.1f, 0.5f, 0.2f, 2, 0.8f},
                              {0.1f, 0.2f, odd, 1.0f, 3, 0.99f},  // no label: dropped
                              {0.0f, 0.0f, 1.0f, 1.0f, 0, nan},
                              {0.7f, 0.7f, 0.6f, 0.6f, 1, 0.5f}},
                             10,
                             20};
  auto r = s::from_yolo(std::move(src));
  ASSERT_EQ(r.detections.size(), 3u);
  EXPECT_EQ(r.detections[0].class_index, 2u);
  EXPECT_EQ(r.detections[1].class_index, 0u);
  EXPECT_TRUE(std::isnan(r.detections[1].confidence));
  EXPECT_EQ(r.detections[2].class_index, 1u);
  // x + width > 1 passes unchanged: no re-clamping.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.detections[2].x), std::bit_cast<std::uint32_t>(0.7f));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.detections[2].width),
            std::bit_cast<std::uint32_t>(0.6f));
}

TEST(FailedRecord, HasNoSizeAndNoDetections) {
  auto r = s::VeldariImageDetections::new_failed("f.jpg", "boom (code: -215)");
  EXPECT_EQ(r.error, "boom (code: -215)");
  EXPECT_FALSE(r.image_width.has_value());
  EXPECT_FALSE(r.image_height.has_value());
  EXPECT_TRUE(r.detections.empty());
}
