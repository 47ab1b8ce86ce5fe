/*
 * Turns hand-built detector results and errors into run records and compares the records field by
 * field. The conversion tests pass a YoloImageDetections to from_yolo and look at what is kept,
 * dropped or left unaltered. The failure test walks a table through failed_record, where the error
 * decides text and detail and the decoded size decides the kind of failure.
 */
#include "main/run_records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>

namespace veldari::main {
namespace {

namespace y = opencv_yolov5;

TEST(Conversion, NoDetectionsGivesSuccessForm) {
  auto r = from_yolo(y::YoloImageDetections{"/a/b.jpg", {}, 640, 480});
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
  auto r = from_yolo(std::move(src));
  // Four rows go in with classes 2, 3, 0, 1 and three come out as 2, 0, 1, so the row of class 1
  // moves up to index 2. The dropped row has the highest numeric confidence: the class alone
  // decides.
  ASSERT_EQ(r.detections.size(), 3u);
  EXPECT_EQ(r.detections[0].class_index, 2u);
  EXPECT_EQ(r.detections[1].class_index, 0u);
  // NaN is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(r.detections[1].confidence));
  EXPECT_EQ(r.detections[2].class_index, 1u);
  // x + width > 1 passes unchanged: no re-clamping.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.detections[2].x), std::bit_cast<std::uint32_t>(0.7f));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.detections[2].width),
            std::bit_cast<std::uint32_t>(0.6f));
}

// A plain reason as the record's error, what a library said as its detail.
TEST(FailedRecord, PlainReasonWithTheLibrarysTextAsDetailAndTheKindOfFailure) {
  struct Case {
    const char* name;
    util::Error error;
    // An empty size stands for a picture that was never decoded and gives image_access; 640x480
    // and even 1x1 give inference.
    cv::Size decoded;
    // An error with a code gets the general DETECTOR_FAILED_TEXT, and its message moves to the
    // detail with the code added. An error without a code keeps its own message here.
    std::string text;
    std::optional<std::string> detail;
    structures::FailureKind kind;
  };
  util::Error unread("not a JPEG or PNG image");
  unread.detail = "OpenCV's imdecode made no picture of the file's 18 bytes";
  const Case cases[] = {
      {"a library's exception while reading", util::Error("OpenCV(4.6.0) resize", -215), cv::Size(),
       DETECTOR_FAILED_TEXT, "OpenCV(4.6.0) resize (code: -215)",
       structures::FailureKind::image_access},
      {"decoded, the network failed", util::Error("forward failed", -2), cv::Size(640, 480),
       DETECTOR_FAILED_TEXT, "forward failed (code: -2)", structures::FailureKind::inference},
      {"a plain reason with its detail", unread, cv::Size(), "not a JPEG or PNG image",
       unread.detail, structures::FailureKind::image_access},
      {"a plain reason alone", util::Error("lost"), cv::Size(1, 1), "lost", std::nullopt,
       structures::FailureKind::inference},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = failed_record("/a/b.jpg", c.error, c.decoded);
    EXPECT_EQ(r.file, "/a/b.jpg");
    EXPECT_EQ(r.error, c.text);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.failure_kind, c.kind);
    // Holds for the 640x480 case too: the decoded size picks the kind but is not recorded.
    EXPECT_FALSE(r.image_width.has_value());
    EXPECT_TRUE(r.detections.empty());
  }
}

}  // namespace
}  // namespace veldari::main
