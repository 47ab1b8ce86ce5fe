/*
 * Checks how make_export_list turns stored detection results into the records an export writes.
 * Each test passes records and the processed folder, then compares the returned list by position,
 * since the order must match the input. The cases cover relative paths, a folder argument that is
 * itself the image, and the kind of failure.
 */
#include "exports/export_list.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "support.hpp"

namespace veldari::exports {
namespace {

TEST(MakeExportList, CopiesEveryRecordWithRelativeFile) {
  const auto results = testing::worked_results();
  const auto list = make_export_list(results, "/data/survey");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].file, "cam1/IMG_0001.JPG");
  EXPECT_EQ(list[1].file, "cam1/IMG_0002.JPG");
  EXPECT_EQ(list[2].file, "cam2/IMG_0003.JPG");
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].error, results[i].error);
    EXPECT_EQ(list[i].image_width, results[i].image_width);
    EXPECT_EQ(list[i].image_height, results[i].image_height);
    ASSERT_EQ(list[i].detections.size(), results[i].detections.size());
    for (std::size_t d = 0; d < list[i].detections.size(); ++d) {
      const auto& a = list[i].detections[d];
      const auto& b = results[i].detections[d];
      // Comparing bit patterns is stricter than ==: it tells 0.0 from -0.0 and lets a NaN match
      // itself, so the floats must arrive unchanged.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(a.x), std::bit_cast<std::uint32_t>(b.x));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(a.confidence),
                std::bit_cast<std::uint32_t>(b.confidence));
      EXPECT_EQ(a.class_index, b.class_index);
    }
  }
  // The stored results stay as they were.
  EXPECT_EQ(results[0].file, "/data/survey/cam1/IMG_0001.JPG");
  // No records and an empty folder text give an empty list, not an error.
  EXPECT_TRUE(make_export_list({}, "").empty());
}

TEST(MakeExportList, ImageGivenAsTheFolderIsWrittenUnderItsFileName) {
  // A run given one image stores the image under the path it was given; relative to itself that
  // would be the empty text, which ties the results to no image.
  const struct {
    const char* file;
    const char* folder;
    const char* expected;
  } cases[] = {
      {"/data/survey/IMG_0001.JPG", "/data/survey/IMG_0001.JPG", "IMG_0001.JPG"},
      {"/data/survey/IMG_0001.JPG", "/data//survey/./IMG_0001.JPG", "IMG_0001.JPG"},
      {"shots/a b.png", "shots/a b.png", "a b.png"},
      {"a.png", "a.png", "a.png"},
  };
  // In the second case the two paths are equal only once the double slash and the "." are removed,
  // so comparing the raw text would not be enough.
  for (const auto& c : cases) {
    structures::VeldariImageDetections record;
    record.file = c.file;
    const auto list = make_export_list({record}, c.folder);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].file, c.expected) << c.file << " in " << c.folder;
  }
}

TEST(MakeExportList, KeepsTheKindOfFailure) {
  const auto list =
      make_export_list({structures::VeldariImageDetections::new_failed(
                            "/d/a.jpg", "x", structures::FailureKind::image_access),
                        structures::VeldariImageDetections::new_failed("/d/b.jpg", "y")},
                       "/d");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].failure_kind, structures::FailureKind::image_access);
  // The second record was built without naming a kind, so this pins inference as the default.
  EXPECT_EQ(list[1].failure_kind, structures::FailureKind::inference);
}

}  // namespace
}  // namespace veldari::exports
