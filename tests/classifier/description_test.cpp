/*
 * Checks the JSON description that goes with a classifier model: parsing, defaults, writing it
 * back, refusals and where its file is looked for. full_description supplies a valid object;
 * several tests change a part of it and parse the dumped text, so an error can be traced to that
 * change. The name passed beside the text appears in the messages and needs no file behind it.
 * Results must be tested before they are dereferenced.
 */
#include "classifier/description.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "classifier/support.hpp"

namespace veldari::classifier {
namespace {

using nlohmann::json;

// Valid as it stands, and returned by value so a test can edit its own object. The margin and fill
// differ from their defaults, and the entries of mean and std differ from one another, so a
// swapped or dropped value shows.
json full_description() {
  return json::parse(R"({
    "labels": ["red deer", "wild boar", "Fuchs"],
    "input": {"width": 48, "height": 40},
    "channel_order": "BGR",
    "scale": 0.5,
    "mean": [1, 2.5, -3],
    "std": [0.25, 2, 4],
    "layout": "NHWC",
    "output": "logits",
    "crop": {"rule": "square", "margin": 0.25, "fill": [10, 20, 30]}
  })");
}

TEST(ClassifierDescription, ReadsEveryFieldAndWritesThemBack) {
  auto d = parse_description(full_description().dump(), "d.json");
  ASSERT_TRUE(d) << d.error().message;
  Description expected;
  expected.labels = {"red deer", "wild boar", "Fuchs"};
  // Width comes before height; the unequal sides would show a swap.
  expected.input = std::array{48, 40};
  expected.channel_order = ChannelOrder::bgr;
  expected.scale = 0.5;
  expected.mean = {1, 2.5, -3};
  expected.std_dev = {0.25, 2, 4};
  expected.layout = Layout::nhwc;
  expected.output = OutputKind::logits;
  expected.crop = {CropRule::square, 0.25, {10, 20, 30}};
  EXPECT_EQ(*d, expected);

  nlohmann::ordered_json written;
  // Writing and parsing again must give the same value, which catches a field that to_json leaves
  // out or spells differently from the parser.
  to_json(written, *d);
  auto again = parse_description(written.dump(), "again.json");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, expected);
}

TEST(ClassifierDescription, OptionalFieldsTakeTheirDefaults) {
  json j = full_description();
  j.erase("input");
  // Replaces the whole crop object, so margin and fill are absent rather than zero.
  j["crop"] = {{"rule", "square"}};
  auto square = parse_description(j.dump(), "d.json");
  ASSERT_TRUE(square) << square.error().message;
  EXPECT_FALSE(square->input);
  EXPECT_EQ(square->crop, (Crop{CropRule::square, 0.0, {0, 0, 0}}));

  j["crop"] = {{"rule", "stretch"}};
  auto stretch = parse_description(j.dump(), "d.json");
  ASSERT_TRUE(stretch) << stretch.error().message;
  EXPECT_EQ(stretch->crop.rule, CropRule::stretch);
  nlohmann::ordered_json written;
  to_json(written, *stretch);
  // margin and fill must not be written for stretch: the parser refuses them beside that rule, so
  // the written description could not be read again.
  EXPECT_EQ(written["crop"].dump(), R"({"rule":"stretch"})");
}

TEST(ClassifierDescription, RefusesWithOneSentenceNamingTheField) {
  const std::string start = "The classifier description d.json is refused: ";
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::string message;  // after `start`
  };
  // Nested fields are named with their parent, as in "input.height", and a wrong value is shown as
  // JSON, so a text keeps its quotes and 22.5 its fraction.
  const Case cases[] = {
      {"no labels", [](json& j) { j.erase("labels"); }, "\"labels\" is missing."},
      {"empty labels", [](json& j) { j["labels"] = json::array(); },
       "\"labels\" must be a list of one label per output, not []."},
      {"label not a text", [](json& j) { j["labels"][1] = 7; },
       "\"labels\" must hold texts that are not empty, not 7."},
      {"empty label", [](json& j) { j["labels"][1] = ""; },
       "\"labels\" must hold texts that are not empty, not \"\"."},
      {"label twice", [](json& j) { j["labels"][2] = "red deer"; },
       "\"labels\" has \"red deer\" twice."},
      {"unknown field", [](json& j) { j["mean_values"] = 1; },
       "\"mean_values\" is not a field of the description."},
      {"channel order", [](json& j) { j["channel_order"] = "rgb"; },
       "\"channel_order\" must be \"RGB\" or \"BGR\", not \"rgb\"."},
      {"layout", [](json& j) { j["layout"] = "NWHC"; },
       "\"layout\" must be \"NCHW\" or \"NHWC\", not \"NWHC\"."},
      {"output", [](json& j) { j["output"] = "softmax"; },
       "\"output\" must be \"logits\" or \"probabilities\", not \"softmax\"."},
      {"no layout", [](json& j) { j.erase("layout"); }, "\"layout\" is missing."},
      {"scale zero", [](json& j) { j["scale"] = 0; }, "\"scale\" must be greater than 0, not 0."},
      {"scale text", [](json& j) { j["scale"] = "1/255"; },
       "\"scale\" must be a number, not \"1/255\"."},
      {"mean of two",
       [](json& j) {
         // Two plain numbers make a JSON array, one entry short of the three channels.
         j["mean"] = {0.5, 0.5};
       },
       "\"mean\" must be a list of three numbers (one per channel), not [0.5,0.5]."},
      {"std zero", [](json& j) { j["std"][2] = 0; }, "\"std\" must be greater than 0, not 0."},
      {"input not an object", [](json& j) { j["input"] = 224; },
       "\"input\" must be an object with \"width\" and \"height\", not 224."},
      {"input without height", [](json& j) { j["input"].erase("height"); },
       "\"input.height\" is missing."},
      {"input width zero", [](json& j) { j["input"]["width"] = 0; },
       "\"input.width\" must be a whole number from 1 to 4096, not 0."},
      {"input width fraction", [](json& j) { j["input"]["width"] = 22.5; },
       "\"input.width\" must be a whole number from 1 to 4096, not 22.5."},
      {"input depth", [](json& j) { j["input"]["depth"] = 3; },
       "\"input.depth\" is not a field of the description."},
      {"no crop", [](json& j) { j.erase("crop"); }, "\"crop\" is missing."},
      {"crop rule", [](json& j) { j["crop"]["rule"] = "letterbox"; },
       "\"crop.rule\" must be \"square\" or \"stretch\", not \"letterbox\"."},
      {"crop without rule", [](json& j) { j["crop"].erase("rule"); }, "\"crop.rule\" is missing."},
      {"negative margin", [](json& j) { j["crop"]["margin"] = -0.1; },
       "\"crop.margin\" must be from 0 to 1, not -0.1."},
      {"margin over one", [](json& j) { j["crop"]["margin"] = 1.5; },
       "\"crop.margin\" must be from 0 to 1, not 1.5."},
      {"fill of four",
       [](json& j) {
         j["crop"]["fill"] = {1, 2, 3, 4};
       },
       "\"crop.fill\" must be a colour [red, green, blue] of whole numbers from 0 to 255, not "
       "[1,2,3,4]."},
      {"fill over 255", [](json& j) { j["crop"]["fill"][0] = 256; },
       "\"crop.fill\" must be a whole number from 0 to 255, not 256."},
      {"margin with stretch",
       [](json& j) {
         j["crop"] = {{"rule", "stretch"}, {"margin", 0.1}};
       },
       "\"crop.margin\" belongs to the \"square\" rule only."},
      {"fill with stretch",
       [](json& j) {
         // The fill is the default black, yet it is refused: its presence counts, not its value.
         j["crop"] = {{"rule", "stretch"}, {"fill", {0, 0, 0}}};
       },
       "\"crop.fill\" belongs to the \"square\" rule only."},
  };
  for (const Case& c : cases) {
    json j = full_description();
    c.change(j);
    auto d = parse_description(j.dump(), "d.json");
    ASSERT_FALSE(d) << c.what;
    // Equality rather than a search, so a second complaint or a missing full stop fails too.
    EXPECT_EQ(d.error().message, start + c.message) << c.what;
  }
}

TEST(ClassifierDescription, RefusesFilesThatAreNoDescription) {
  EXPECT_EQ(parse_description("[1, 2]", "d.json").error().message,
            "The classifier description d.json is refused: it must be a JSON object of fields.");
  // The text is 12 characters long, so column 13 is just past its end: the parser ran out of
  // input. Only the start of the message is compared.
  const auto not_json = parse_description("{\"labels\": [", "d.json");
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().message.starts_with(
      "The classifier description d.json is not JSON: parse error at line 1, column 13"))
      << not_json.error().message;

  test::TempDir dir;
  // A file that cannot be opened is reported as a read error, with the path in quotes and the
  // system's reason, and not as a refused description.
  EXPECT_EQ(read_description(dir / "absent.json").error().message,
            "Cannot read the classifier description \"" + (dir / "absent.json").string() +
                "\": No such file or directory");
  test::write_file(dir / "d.json", full_description().dump());
  EXPECT_TRUE(read_description(dir / "d.json"));
}

TEST(ClassifierDescription, LivesBesideTheModel) {
  // Only the last extension is replaced, so species.v2.onnx keeps its .v2; a name without one gets
  // .json added, and ONNX in capitals is replaced too. The folder part stays as given, relative or
  // absolute.
  const std::pair<const char*, const char*> cases[] = {
      {"/m/species.onnx", "/m/species.json"},
      {"/m/species.v2.onnx", "/m/species.v2.json"},
      {"/m/species", "/m/species.json"},
      {"relative/x.ONNX", "relative/x.json"},
  };
  for (const auto& [model, description] : cases) {
    EXPECT_EQ(description_path(model), std::filesystem::path(description)) << model;
  }
}

}  // namespace
}  // namespace veldari::classifier
