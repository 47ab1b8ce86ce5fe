/*
 * Pins the JSON a Progress value converts to: its keys, null for an absent eta, the digits of the
 * percentage and the repair of paths that are not valid UTF-8.
 */
#include "main/progress.hpp"

#include <gtest/gtest.h>

namespace veldari::main {
namespace {

TEST(Progress, JsonHasExactlySixKeysWithNullEta) {
  const nlohmann::json j = Progress{0, 3, 0.0, "", "Loading MegaDetector model...", std::nullopt};
  EXPECT_EQ(j, nlohmann::json::parse(R"({"current":0,"total":3,"percent":0.0,"path":"",
      "message":"Loading MegaDetector model...","eta":null})"));
}

TEST(Progress, JsonCarriesEtaAndPercentDigits) {
  const nlohmann::json j = Progress{2, 3, 2.0 / 3.0 * 100.0, "c.jpg", "Processing ", 7};
  EXPECT_EQ(j.size(), 6u);
  EXPECT_EQ(j["eta"], 7);
  EXPECT_EQ(j["path"], "c.jpg");
  // The wire form keeps the double's shortest round-trip digits.
  EXPECT_NE(j.dump().find("\"percent\":66.66666666666666"), std::string::npos) << j.dump();
}

TEST(Progress, InvalidUtf8InPathBecomesReplacementCharacter) {
  // The byte 0xFF never occurs in UTF-8 and dump() throws on it by default, so the conversion
  // itself must put U+FFFD (EF BF BD) there.
  const nlohmann::json j = Progress{1, 2, 50.0, "cam\xff/a.jpg", "Processing ", std::nullopt};
  EXPECT_EQ(j["path"], "cam\xEF\xBF\xBD/a.jpg");
  EXPECT_NO_THROW((void)j.dump());
}

}  // namespace
}  // namespace veldari::main
