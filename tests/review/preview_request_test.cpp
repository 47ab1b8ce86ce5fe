/*
 * Runs a table of host, path and query triples through parse_preview_request and compares each
 * result with the expected request, or with nullopt where the triple must be refused. The host
 * decides how the side is found: "thumb" takes it from the query or a default, "image" has a fixed
 * 2048 and accepts no size.
 */
#include "review/preview_request.hpp"

#include <gtest/gtest.h>

namespace veldari::review {
namespace {

TEST(PreviewRequest, ReadsOnlyPlainIndexesAndSizes) {
  struct Case {
    const char* host;
    const char* path;
    // nullopt means the request has no query at all. An empty query is a different input: "/1"
    // without one is accepted, "/1" with "" is refused.
    std::optional<std::string_view> query;
    std::optional<PreviewRequest> expected;
  };
  // Rows sit on both sides of the limits: size 512 passes and 513 fails, "/0" passes and "/007"
  // fails. "/%31" is an escaped "1" and is still refused, so escapes do not count as digits.
  const Case cases[] = {
      {"thumb", "/0", "size=128", PreviewRequest{0, 128}},
      {"thumb", "/17", std::nullopt, PreviewRequest{17, DEFAULT_THUMB_SIDE}},
      {"thumb", "/3", "size=512", PreviewRequest{3, 512}},
      {"image", "/99999", std::nullopt, PreviewRequest{99999, 2048}},
      // Not a number, or not only one.
      {"thumb", "/abc", "size=128", std::nullopt},
      {"thumb", "/-1", std::nullopt, std::nullopt},
      {"thumb", "/+1", std::nullopt, std::nullopt},
      {"thumb", "/1.5", std::nullopt, std::nullopt},
      {"thumb", "/007", std::nullopt, std::nullopt},
      {"thumb", "/", std::nullopt, std::nullopt},
      {"thumb", "", std::nullopt, std::nullopt},
      {"thumb", "/1/", std::nullopt, std::nullopt},
      {"thumb", "/1234567890", std::nullopt, std::nullopt},
      // Anything path-like, plain or escaped.
      {"thumb", "/../1", std::nullopt, std::nullopt},
      {"image", "/..%2F..%2Fetc%2Fpasswd", std::nullopt, std::nullopt},
      {"image", "/%31", std::nullopt, std::nullopt},
      {"image", "//etc/passwd", std::nullopt, std::nullopt},
      // Sizes out of range or malformed; a size on the large view.
      {"thumb", "/1", "size=0", std::nullopt},
      {"thumb", "/1", "size=513", std::nullopt},
      {"thumb", "/1", "size=", std::nullopt},
      {"thumb", "/1", "size=12&x=1", std::nullopt},
      {"thumb", "/1", "", std::nullopt},
      {"image", "/1", "size=128", std::nullopt},
      // Other hosts of the scheme.
      {"app", "/1", std::nullopt, std::nullopt},
      {"", "/1", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_preview_request(c.host, c.path, c.query), c.expected)
        << c.host << " " << c.path << " " << c.query.value_or("(none)");
  }
}

}  // namespace
}  // namespace veldari::review
