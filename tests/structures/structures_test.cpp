/*
 * Checks the category tables and the record made for an image that failed.
 */
#include "structures/structures.hpp"

#include <gtest/gtest.h>

namespace s = veldari::structures;

TEST(Categories, LabelsByClassIndex) {
  struct Case {
    std::uint32_t class_index;
    std::uint32_t id;
    const char* label;
  };
  // Class indices start at 0 and ids at 1, because id 0 is the label "Empty".
  for (const Case c : {Case{0, 1, "Animal"}, Case{1, 2, "Human"}, Case{2, 3, "Vehicle"}}) {
    EXPECT_EQ(s::category_id(c.class_index), c.id);
    EXPECT_EQ(s::category_label(c.id), c.label);
  }
  EXPECT_EQ(s::category_label(0), "Empty");
  // One past the last id gives no label instead of a default.
  EXPECT_EQ(s::category_label(4), std::nullopt);
}

TEST(FailedRecord, HasNoSizeAndNoDetections) {
  auto r = s::VeldariImageDetections::new_failed("f.jpg", "boom (code: -215)");
  EXPECT_EQ(r.error, "boom (code: -215)");
  EXPECT_FALSE(r.image_width.has_value());
  EXPECT_FALSE(r.image_height.has_value());
  EXPECT_TRUE(r.detections.empty());
}
