/*
 * Pins the JSON results file as text, including key order, indentation, number forms and string
 * escapes. Tests on the fixture pass records to write(), which exports them to a scratch file and
 * returns what was written. That text is compared with a golden file or with document(), which
 * wraps the expected record lines in the fixed opening and the category list. Long strings are
 * parsed instead, since there the values matter and not the layout, and the largest class index is
 * looked up by a text search. json_categories() is checked directly, without a file.
 */
#include "exports/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "exports/export_list.hpp"
#include "support.hpp"

namespace veldari::exports {
namespace {

using testing::detection;
using testing::failed;
using testing::image;
using testing::read_file;

// The category list and closing lines that end every document.
constexpr const char* tail =
    "\n"
    "  ],\n"
    "  \"categories\": [\n"
    "    {\n      \"name\": \"Empty\",\n      \"id\": 0\n    },\n"
    "    {\n      \"name\": \"Animal\",\n      \"id\": 1\n    },\n"
    "    {\n      \"name\": \"Human\",\n      \"id\": 2\n    },\n"
    "    {\n      \"name\": \"Vehicle\",\n      \"id\": 3\n    }\n"
    "  ]\n"
    "}";

class JsonExport : public testing::ScratchDir {
 protected:
  // Takes the list by value so that it can be moved on into export_json. The check is an EXPECT,
  // because ASSERT macros only work in functions returning void; after a failed export the read
  // still runs and the test goes on. The error message is only evaluated when the check fails, so
  // error() is not called on a success.
  std::string write(std::vector<structures::VeldariImageDetections> list) {
    const auto out = dir_ / "results.json";
    const auto result = export_json(std::move(list), out);
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return read_file(out);
  }
  // The document for one image record written as `record_lines`.
  static std::string document(const std::string& record_lines) {
    // `record_lines` must end without a newline, as `tail` begins with one. An empty list
    // therefore does not fit this helper and is compared with a golden file.
    return "{\n  \"images\": [\n" + record_lines + tail;
  }
};

TEST_F(JsonExport, WorkedExampleMatchesGoldenFile) {
  EXPECT_EQ(write(make_export_list(testing::worked_results(), "/data/survey")),
            testing::golden("worked_example.json"));
}

TEST_F(JsonExport, EmptyListGivesEmptyImagesAndAllCategories) {
  EXPECT_EQ(write({}), testing::golden("empty_list.json"));
}

TEST_F(JsonExport, ErrorKeyOnlyOnFailedRecordsBetweenFileAndWidth) {
  // A failed record keeps both size keys, with null in place of numbers, and an empty detections
  // array, so readers find these keys in failed and processed records alike.
  EXPECT_EQ(write({failed("x.jpg", "bad (code: -5)")}),
            document("    {\n"
                     "      \"file\": \"x.jpg\",\n"
                     "      \"error\": \"bad (code: -5)\",\n"
                     "      \"image_width\": null,\n"
                     "      \"image_height\": null,\n"
                     "      \"detections\": []\n"
                     "    }"));
}

TEST_F(JsonExport, BoxValuesStayFractionsAndCategoryIsClassPlusOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Class 2 becomes category 3 and class 0 becomes 1, because id 0 is taken by "Empty". JSON has
  // no NaN or infinity, so those values turn into null. Finite floats get the shortest digits that
  // read back to the same float, hence 0.12345679, and whole values keep a ".0". The height of
  // 1e13 shows that values above 1 are written as given, not cut to the image.
  EXPECT_EQ(write({image("v.jpg", 4000, 3000,
                         {detection(0.5f, 1.0f, 9e-7f, 0.0f, 2, 0.123456789f),
                          detection(nan, inf, -inf, 1e13f, 0, 1.0f)})}),
            document("    {\n"
                     "      \"file\": \"v.jpg\",\n"
                     "      \"image_width\": 4000,\n"
                     "      \"image_height\": 3000,\n"
                     "      \"detections\": [\n"
                     "        {\n"
                     "          \"x\": 0.5,\n"
                     "          \"y\": 1.0,\n"
                     "          \"width\": 9e-7,\n"
                     "          \"height\": 0.0,\n"
                     "          \"category\": 3,\n"
                     "          \"confidence\": 0.12345679\n"
                     "        },\n"
                     "        {\n"
                     "          \"x\": null,\n"
                     "          \"y\": null,\n"
                     "          \"width\": null,\n"
                     "          \"height\": 1e13,\n"
                     "          \"category\": 1,\n"
                     "          \"confidence\": 1.0\n"
                     "        }\n"
                     "      ]\n"
                     "    }"));
}

TEST_F(JsonExport, StringEscapes) {
  struct Case {
    std::string raw;
    std::string escaped;
  };
  const Case cases[] = {
      {"say \"hi\"", R"(say \"hi\")"},
      {"back\\slash", R"(back\\slash)"},
      {"a/b/c.jpg", "a/b/c.jpg"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\x0b\x1b", "\\u000b\\u001b"},
      {"R\xc3\xa9serve/\xe9\xb9\xbf.jpg", "R\xc3\xa9serve/\xe9\xb9\xbf.jpg"},
      {"bad\xff\xfe.jpg", "bad\xEF\xBF\xBD\xEF\xBF\xBD.jpg"},
  };
  for (const auto& c : cases) {
    // The same raw text goes into the path and the error message, so one case covers the escaping
    // of both fields.
    EXPECT_EQ(write({failed(c.raw, c.raw)}), document("    {\n"
                                                      "      \"file\": \"" +
                                                      c.escaped +
                                                      "\",\n"
                                                      "      \"error\": \"" +
                                                      c.escaped +
                                                      "\",\n"
                                                      "      \"image_width\": null,\n"
                                                      "      \"image_height\": null,\n"
                                                      "      \"detections\": []\n"
                                                      "    }"))
        << c.escaped;
  }
}

// Strings are escaped in pieces sized for the worst case of six bytes per byte; long names full
// of escapes, multi-byte characters across piece ends, must read back as they were.
TEST_F(JsonExport, LongStringsWithEscapesReadBack) {
  // Escaped, one unit grows from 11 to 19 bytes: the quote, backslash and newline take two each,
  // \x01 takes six, and the other eight bytes stay as they are.
  const std::string unit = "a\"\\\x01\n\xc3\xa9/\xe9\xb9\xbf";  // 11 bytes
  std::vector<std::string> names;
  // Gives raw lengths from 11 bytes up to 4400, with 165, 176 and 187 close together in between.
  for (const std::size_t repeat : {1, 15, 16, 17, 100, 400}) {
    std::string name;
    for (std::size_t i = 0; i < repeat; ++i) name += unit;
    names.push_back(name);
    // One extra leading byte moves every escape and multi-byte character by one position, so a cut
    // that happens to fall between characters in one name can fall inside one in the other.
    names.push_back("x" + name);  // shifts where the pieces end
  }
  std::vector<structures::VeldariImageDetections> list;
  for (const auto& name : names) list.push_back(failed(name, name));
  // parse() throws on malformed JSON, which fails the test. Only `list` is moved away; `names`
  // stays intact for the comparison.
  const auto parsed = nlohmann::json::parse(write(std::move(list)));
  // Must stop the test on a mismatch: `parsed` is const, and indexing a const array past its end
  // is undefined.
  ASSERT_EQ(parsed["images"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(parsed["images"][i]["file"], names[i]) << i;
    EXPECT_EQ(parsed["images"][i]["error"], names[i]) << i;
  }
}

TEST_F(JsonExport, RecordsAreSeparatedByCommaAfterClosingBrace) {
  const std::string doc = write({image("a.jpg", 1, 2, {}), image("b.jpg", 3, 4, {})});
  EXPECT_EQ(doc, document("    {\n"
                          "      \"file\": \"a.jpg\",\n"
                          "      \"image_width\": 1,\n"
                          "      \"image_height\": 2,\n"
                          "      \"detections\": []\n"
                          "    },\n"
                          "    {\n"
                          "      \"file\": \"b.jpg\",\n"
                          "      \"image_width\": 3,\n"
                          "      \"image_height\": 4,\n"
                          "      \"detections\": []\n"
                          "    }"));
}

TEST(JsonCategories, AllLabelsInIdOrder) {
  const auto cats = json_categories();
  // The loop indexes CATEGORY_LABELS by the same `i`, so the size is settled first. Each id must
  // equal its position, which makes a category number usable as an index into this list.
  ASSERT_EQ(cats.size(), 4u);
  for (std::size_t i = 0; i < cats.size(); ++i) {
    EXPECT_EQ(cats[i].id, i);
    EXPECT_EQ(cats[i].name, structures::CATEGORY_LABELS[i]);
  }
}

TEST_F(JsonExport, TheLargestClassIndexDoesNotWrapToEmpty) {
  // The class index 4294967295 plus one needs more than 32 bits; in 32-bit arithmetic it would
  // wrap to 0, the id of "Empty". The comma in the searched text makes sure that the number ends
  // there.
  const std::string text = write({image(
      "a.jpg", 4, 4, {detection(0, 0, 0, 0, std::numeric_limits<std::uint32_t>::max(), 0)})});
  EXPECT_NE(text.find("\"category\": 4294967296,"), std::string::npos) << text;
}

}  // namespace
}  // namespace veldari::exports
