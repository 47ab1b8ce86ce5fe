/*
 * Checks how a command's JSON arguments are turned into typed values, and the exact text of each
 * refusal. A CommandArgs is built from a command name and a JSON value; each reader then takes a
 * key and gives either the value or an error that names both the key and the command. The plain
 * readers come first, then the two that read a whole object of criteria, where the refusal also
 * names the inner field. The texts are compared in full, so a change of wording has to be made
 * here as well.
 */
#include "main/command_args.hpp"

#include <gtest/gtest.h>

namespace veldari::main {
namespace {

using nlohmann::json;

TEST(CommandArgs, ReadsEachType) {
  const json args = {{"path", "/data"}, {"confidenceThreshold", 0.1}, {"recursive", false}};
  CommandArgs a("process", args);
  EXPECT_EQ(a.text("path").value(), "/data");
  // The JSON number is a double, and 0.1 has no exact binary form. The comparison holds because
  // narrowing the double 0.1 to float gives the same value as the literal 0.1f.
  EXPECT_EQ(a.float32("confidenceThreshold").value(), 0.1f);
  EXPECT_EQ(a.boolean("recursive").value(), false);
}

TEST(CommandArgs, IntegerIsANumber) {
  const json args = {{"confidenceThreshold", 1}};
  // JSON keeps 1 and 1.0 as different number types, so a reader that took floating-point values
  // alone would refuse a threshold written as 1.
  EXPECT_EQ(CommandArgs("process", args).float32("confidenceThreshold").value(), 1.0f);
}

TEST(CommandArgs, RefusalTexts) {
  struct Case {
    json args;
    char kind;  // s text, b boolean, f float
    const char* key;
    const char* text;
  };
  // A field that is absent and a field that is null are told apart: the first is a missing field,
  // the second is a value of the wrong type, reported as null.
  const std::vector<Case> cases = {
      {json::object(), 'b', "recursive",
       "invalid args `recursive` for command `process`: missing field"},
      {json{{"recursive", "yes"}}, 'b', "recursive",
       "invalid args `recursive` for command `process`: expected a boolean, found a string"},
      {json{{"confidenceThreshold", "0.1"}}, 'f', "confidenceThreshold",
       "invalid args `confidenceThreshold` for command `process`: expected a number, found a "
       "string"},
      {json{{"confidenceThreshold", nullptr}}, 'f', "confidenceThreshold",
       "invalid args `confidenceThreshold` for command `process`: expected a number, found null"},
      {json{{"path", 3}}, 's', "path",
       "invalid args `path` for command `process`: expected a string, found a number"},
      {json{{"path", json::array()}}, 's', "path",
       "invalid args `path` for command `process`: expected a string, found an array"},
      // Arguments that are not an object hold no field at all.
      {json(nullptr), 's', "path", "invalid args `path` for command `process`: missing field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    CommandArgs a("process", c.args);
    util::Error e;
    // The kind selects the reader under test; 'f' has no label of its own and goes to the default
    // branch.
    switch (c.kind) {
      case 's':
        e = a.text(c.key).error();
        break;
      case 'b':
        e = a.boolean(c.key).error();
        break;
      default:
        e = a.float32(c.key).error();
    }
    EXPECT_EQ(e.message, c.text);
  }
}

TEST(CommandArgs, Criteria) {
  // The four groups between them use all three variants. The extra key "other" holds a number,
  // which would be refused if unknown keys were checked; it must be ignored.
  const json args = {{"filterCriteria",
                      {{"animals", "Exclude"},
                       {"humans", "Include"},
                       {"vehicles", "Intersect"},
                       {"empty", "Include"},
                       {"other", 1}}},
                     {"drawCriteria", {{"animals", false}, {"humans", true}, {"vehicles", false}}}};
  CommandArgs a("export_image_set", args);
  const auto filter = a.filter_criteria("filterCriteria").value();
  EXPECT_EQ(filter.animals, exports::IncludeCriteria::Exclude);
  EXPECT_EQ(filter.humans, exports::IncludeCriteria::Include);
  EXPECT_EQ(filter.vehicles, exports::IncludeCriteria::Intersect);
  EXPECT_EQ(filter.empty, exports::IncludeCriteria::Include);
  const auto draw = a.draw_criteria("drawCriteria").value();
  EXPECT_FALSE(draw.animals);
  EXPECT_TRUE(draw.humans);
  EXPECT_FALSE(draw.vehicles);
}

TEST(CommandArgs, CriteriaRefusals) {
  const json good_filter = {{"animals", "Include"},
                            {"humans", "Intersect"},
                            {"vehicles", "Intersect"},
                            {"empty", "Intersect"}};
  // Works on a fresh copy of the good filter, so each refused case has exactly one wrong field and
  // the refusal can only be about that one.
  auto with = [&](const char* key, json value) {
    json f = good_filter;
    f[key] = std::move(value);
    return f;
  };
  json missing_humans = good_filter;
  missing_humans.erase("humans");
  const std::string prefix = "invalid args `filterCriteria` for command `export_image_set`: ";
  struct Case {
    json filter;
    std::string text;
  };
  const std::vector<Case> cases = {
      {with("animals", "Foo"),
       prefix + "unknown variant `Foo` in `animals`, expected one of `Include`, `Intersect`, "
                "`Exclude`"},
      // Letter case counts.
      {with("empty", "include"),
       prefix + "unknown variant `include` in `empty`, expected one of `Include`, `Intersect`, "
                "`Exclude`"},
      {with("vehicles", 1),
       prefix + "expected one of `Include`, `Intersect`, `Exclude` in `vehicles`, found a number"},
      {missing_humans, prefix + "missing field `humans`"},
      {json("Include"), prefix + "expected an object, found a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.dump());
    const json args = {{"filterCriteria", c.filter}};
    EXPECT_EQ(
        CommandArgs("export_image_set", args).filter_criteria("filterCriteria").error().message,
        c.text);
  }

  const json draw = {{"drawCriteria", {{"animals", true}, {"humans", "yes"}, {"vehicles", true}}}};
  EXPECT_EQ(CommandArgs("export_image_set", draw).draw_criteria("drawCriteria").error().message,
            "invalid args `drawCriteria` for command `export_image_set`: expected a boolean in "
            "`humans`, found a string");
  // Two valid fields do not make up for a third that is absent: a flag left out is refused, not
  // taken as false.
  const json no_vehicles = {{"drawCriteria", {{"animals", true}, {"humans", true}}}};
  EXPECT_EQ(
      CommandArgs("export_image_set", no_vehicles).draw_criteria("drawCriteria").error().message,
      "invalid args `drawCriteria` for command `export_image_set`: missing field `vehicles`");
}

}  // namespace
}  // namespace veldari::main
