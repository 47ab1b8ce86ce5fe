/*
 * Exports small result lists to a scratch file and compares the whole text, so a change in order,
 * quoting or number form shows. Most tests go through the fixture's write, which runs export_csv
 * and reads the file back. The last two skip the file and check pixel_value and the
 * VeldariCSVDetection constructors directly.
 */
#include "exports/csv.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "exports/export_list.hpp"
#include "support.hpp"

namespace veldari::exports {
namespace {

using testing::detection;
using testing::failed;
using testing::image;
using testing::read_file;
namespace fs = std::filesystem;

// Ten columns: a row needs nine separating commas, whichever fields are empty.
constexpr const char* header =
    "file,error,image_width,image_height,x,y,width,height,category,confidence\n";

class CsvExport : public testing::ScratchDir {
 protected:
  std::string write(std::vector<structures::VeldariImageDetections> list) {
    const auto out = dir_ / "results.csv";
    const auto result = export_csv(std::move(list), out);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return read_file(out);
  }
};

TEST_F(CsvExport, WorkedExampleMatchesGoldenFile) {
  auto list = make_export_list(testing::worked_results(), "/data/survey");
  EXPECT_EQ(write(std::move(list)), testing::golden("worked_example.csv"));
}

TEST_F(CsvExport, EmptyListGivesZeroBytes) {
  const auto out = dir_ / "results.csv";
  // Old content is there first, so that zero bytes proves the export replaced it. An empty list
  // gets no header either.
  testing::write_file(out, "previous content\n");
  ASSERT_TRUE(export_csv({}, out).has_value());
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST_F(CsvExport, AllFailedGivesHeaderAndErrorRows) {
  EXPECT_EQ(write({failed("a.jpg", "first"), failed("b.jpg", "second (code: -2)")}),
            std::string(header) + "a.jpg,first,,,,,,,,\nb.jpg,second (code: -2),,,,,,,,\n");
}

TEST_F(CsvExport, FailedRecordWritesOnlyItsErrorRow) {
  auto record = failed("a.jpg", "broken");
  // A detection on a failed record must not add a row: the error decides.
  record.detections.push_back(detection(0.1f, 0.1f, 0.1f, 0.1f, 0, 0.5f));
  EXPECT_EQ(write({record}), std::string(header) + "a.jpg,broken,,,,,,,,\n");
}

TEST_F(CsvExport, DetectionRowsRepeatPathAndSizeInStoredOrder) {
  // 0.5 of 100 gives x 50, 0.5 of 50 gives y 25, 0.25 of 100 gives width 25. Rows keep the list's
  // order, 0.9, 0.3, 1.0, and are not sorted by confidence.
  EXPECT_EQ(write({image("deer.jpg", 100, 50,
                         {detection(0.5f, 0.5f, 0.25f, 0.5f, 2, 0.9f),
                          detection(0.0f, 0.0f, 1.0f, 1.0f, 0, 0.3f),
                          detection(0.1f, 0.2f, 0.3f, 0.4f, 1, 1.0f)})}),
            std::string(header) +
                "deer.jpg,,100,50,50,25,25,25,Vehicle,0.9\n"
                "deer.jpg,,100,50,0,0,100,50,Animal,0.3\n"
                "deer.jpg,,100,50,10,10,30,20,Human,1.0\n");
}

TEST_F(CsvExport, QuotesOnlyFieldsThatNeedIt) {
  // Comma, quote, LF and CR force quoting, and an inner quote is doubled; spaces and apostrophes
  // do not. The image without detections still gets a row, with Empty as its category.
  EXPECT_EQ(write({failed("a,b.jpg", "say \"no\""), failed("line\nbreak.jpg", "cr\rhere"),
                   image("with spaces and 'apostrophes'.jpg", 10, 10, {})}),
            std::string(header) +
                "\"a,b.jpg\",\"say \"\"no\"\"\",,,,,,,,\n"
                "\"line\nbreak.jpg\",\"cr\rhere\",,,,,,,,\n"
                "with spaces and 'apostrophes'.jpg,,,,,,,,Empty,\n");
}

TEST_F(CsvExport, InvalidUtf8BecomesReplacementCharacter) {
  // The byte ff cannot occur in UTF-8 and the final c3 lacks its second byte, so each becomes
  // U+FFFD (EF BF BD); the complete pair c3 a9 stays.
  EXPECT_EQ(write({failed("bad\xff.jpg", "caf\xc3\xa9 \xc3")}),
            std::string(header) + "bad\xEF\xBF\xBD.jpg,caf\xc3\xa9 \xEF\xBF\xBD,,,,,,,,\n");
}

TEST_F(CsvExport, ConfidenceUsesResultsFileNumberForm) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(write({image("a.jpg", 10, 10,
                         {detection(0, 0, 0, 0, 0, 9e-7f), detection(0, 0, 0, 0, 0, 0.0f),
                          detection(0, 0, 0, 0, 0, nan)})}),
            std::string(header) +
                "a.jpg,,10,10,0,0,0,0,Animal,9e-7\n"
                "a.jpg,,10,10,0,0,0,0,Animal,0.0\n"
                "a.jpg,,10,10,0,0,0,0,Animal,NaN\n");
}

TEST_F(CsvExport, UnlabelledClassLeavesCategoryEmpty) {
  // Classes 3 and 2^32 - 1 lie past the labelled ones: the field stays blank, unlike the word
  // Empty for an image without detections.
  EXPECT_EQ(
      write({image("a.jpg", 10, 10,
                   {detection(0, 0, 0, 0, 3, 0.5f),
                    detection(0, 0, 0, 0, std::numeric_limits<std::uint32_t>::max(), 0.5f)})}),
      std::string(header) + "a.jpg,,10,10,0,0,0,0,,0.5\na.jpg,,10,10,0,0,0,0,,0.5\n");
}

// Each image's leading fields are formatted once and copied into every row in fixed-size pieces;
// names around those piece sizes and beyond what the buffer gives at once must come out whole.
TEST_F(CsvExport, LongAndOddLengthNamesRepeatOnEveryRow) {
  struct Case {
    std::string name;
    std::string field;
  };
  std::vector<Case> cases;
  for (const std::size_t n : {1, 15, 16, 17, 31, 32, 33, 1000, 1100, 5000}) {
    cases.push_back({std::string(n, 'n'), std::string(n, 'n')});
    const std::string quoted = std::string(n, 'q') + "\"";
    // The one quote ending the name becomes three: two for the doubled quote and one that closes
    // the field.
    cases.push_back({quoted, "\"" + std::string(n, 'q') + "\"\"\""});
  }
  std::vector<structures::VeldariImageDetections> list;
  std::string expected = header;
  for (const auto& c : cases) {
    // The width is above 2^31, so signed 32-bit pixels would overflow. 0.1f is slightly above 0.1:
    // in double the product would truncate to 400000005, but rounded to float it is 400000000.
    list.push_back(image(c.name, 4000000000u, 20,
                         {detection(0.5f, 0.5f, 0.25f, 0.5f, 0, 0.5f),
                          detection(0.1f, 0.2f, 0.3f, 0.4f, 2, 0.25f)}));
    expected += c.field + ",,4000000000,20,2000000000,10,1000000000,10,Animal,0.5\n";
    expected += c.field + ",,4000000000,20,400000000,4,1200000000,8,Vehicle,0.25\n";
  }
  EXPECT_EQ(write(std::move(list)), expected);
}

TEST_F(CsvExport, ManyRowsPassTheBufferIntact) {
  std::vector<structures::VeldariImageDetections> list;
  std::string expected = header;
  for (int i = 0; i < 20000; ++i) {  // past the point where the writer thread takes over
    const std::string name = "folder/image_" + std::to_string(i) + ".jpg";
    // 0.0625 of 1000 is 62.5, written as 62.
    list.push_back(image(name, 1000, 1000, {detection(0.5f, 0.25f, 0.125f, 0.0625f, 1, 0.5f)}));
    expected += name + ",,1000,1000,500,250,125,62,Human,0.5\n";
  }
  EXPECT_EQ(write(std::move(list)), expected);
}

TEST(CsvPixels, TruncatesProductsOfFloats) {
  struct Case {
    float fraction;
    std::uint32_t size;
    std::uint32_t expected;
  };
  // The product is rounded to float before it is truncated: 0.9f is just under 0.9, yet times 1000
  // it rounds to 900, where double would give 899. 0.9999 of 1080 is 1079.89 and gives 1079.
  // Results out of range are clamped and NaN gives 0; a plain cast would be undefined there.
  const Case cases[] = {
      {0.9999f, 1080, 1079},
      {0.9f, 1000, 900},
      {0.1f, 1000, 100},
      {0.0005f, 1920, 0},
      {0.2f, 1920, 384},
      {0.3f, 1080, 324},
      {1.0f, 4294967295u, 4294967295u},  // the size itself rounds up to 2^32
      {2.0f, 4294967295u, 4294967295u},
      {-0.5f, 100, 0},
      {std::numeric_limits<float>::quiet_NaN(), 100, 0},
      {std::numeric_limits<float>::infinity(), 100, 4294967295u},
      {0.5f, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixel_value(c.fraction, c.size), c.expected) << c.fraction << " of " << c.size;
  }
}

TEST(CsvRow, ConstructorsFillTheirFields) {
  const auto err = VeldariCSVDetection::new_error("a.jpg", "oops");
  EXPECT_EQ(err.error, "oops");
  EXPECT_FALSE(err.image_width || err.category || err.confidence);

  // The size stays unset even though the image was read, so such a row has blank width and height.
  const auto empty = VeldariCSVDetection::new_empty("a.jpg");
  EXPECT_EQ(empty.category, "Empty");
  EXPECT_FALSE(empty.error || empty.image_width || empty.image_height || empty.x);

  const auto row = VeldariCSVDetection::new_detection("a.jpg", 1000, 800,
                                                      detection(0.9f, 0.5f, 0.1f, 0.25f, 2, 0.7f));
  EXPECT_EQ(row.x, 900u);
  EXPECT_EQ(row.y, 400u);
  EXPECT_EQ(row.width, 100u);
  EXPECT_EQ(row.height, 200u);
  EXPECT_EQ(row.category, "Vehicle");
  EXPECT_EQ(row.confidence, 0.7f);
  EXPECT_FALSE(row.error);
}

}  // namespace
}  // namespace veldari::exports
