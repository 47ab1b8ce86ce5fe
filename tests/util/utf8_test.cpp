// The UTF-8 repair that keeps every file name writable into CSV and JSON text: each ill-formed
// sequence becomes one U+FFFD per maximal invalid subpart, valid text passes unchanged.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace veldari::util {
namespace {

// Three bytes, the UTF-8 encoding of U+FFFD. One replacement is therefore longer than a single bad
// byte, so a repaired string may grow.
constexpr std::string_view FFFD = "\xEF\xBF\xBD";

// The texts are std::string, not C strings, so that a case can hold a NUL byte. The name becomes
// part of the test's name, so it must be unique and use only letters, digits and underscores.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// The expected text for n ill-formed subparts in a row; r(2) is six bytes long.
std::string r(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += FFFD;
  return s;
}

class Utf8Repair : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8Repair, ReplacesIllFormedSequences) {
  const Case& c = GetParam();
  EXPECT_EQ(to_valid_utf8(c.input), c.expected);
}

// The r() counts follow from which bytes may still continue a sequence. E2 82 is a correct start
// that breaks off at z, so both bytes give one replacement. After E0 only A0 to BF may come, so in
// E0 80 AF the lead stands alone and each continuation byte is a subpart of its own, three in all.
// Surrogates (ED A0) and values above U+10FFFF (F4 90) fail at the second byte in the same way.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Repair,
    ::testing::Values(Case{"empty", "", ""},
                      Case{"ascii", "site4/IMG_0001.JPG", "site4/IMG_0001.JPG"},
                      Case{"two_three_four_bytes", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\xA6\x8A",
                           "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\xA6\x8A"},
                      Case{"highest_code_point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      Case{"lone_continuation", "a\x80z", "a" + r(1) + "z"},
                      Case{"overlong_slash_two_bytes", "\xC0\xAF", r(2)},
                      Case{"overlong_slash_three_bytes", "\xE0\x80\xAF", r(3)},
                      Case{"overlong_four_bytes", "\xF0\x80\x80\xAF", r(4)},
                      Case{"surrogate_high", "\xED\xA0\x80", r(3)},
                      Case{"surrogate_low", "x\xED\xBF\xBFy", "x" + r(3) + "y"},
                      Case{"above_u10ffff", "\xF4\x90\x80\x80", r(4)},
                      Case{"f5_lead", "\xF5\x80", r(2)}, Case{"ff_byte", "\xFF", r(1)},
                      Case{"truncated_two_byte_at_end", "ab\xC3", "ab" + r(1)},
                      Case{"truncated_three_byte_then_ascii", "\xE2\x82z", r(1) + "z"},
                      Case{"truncated_four_byte_at_end", "\xF0\x9F\xA6", r(1)},
                      Case{"nul_kept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& instance) { return std::string(instance.param.name); });

// The count here goes by bytes, not by subparts: E2 82 becomes two escapes where the repair writes
// one U+FFFD.
TEST(Utf8ShowingBytes, EachByteOfAnIllFormedSequenceAsHex) {
  EXPECT_EQ(utf8_showing_bytes("site4/caf\xC3\xA9.jpg"), "site4/caf\xC3\xA9.jpg");
  EXPECT_EQ(utf8_showing_bytes("caf\xe9.jpg"), "caf\\xE9.jpg");
  EXPECT_EQ(utf8_showing_bytes("\xE2\x82z\xC0\xAF"), "\\xE2\\x82z\\xC0\\xAF");
}

TEST(Utf8Repair, NamesThatReadAlikeOnceRepaired) {
  const std::vector<std::string> names = {"a\xe9.jpg",         "b.jpg",     "a\xe8.jpg",
                                          "a" + r(1) + ".jpg", "c\xff.jpg", "d\xff.jpg"};
  // Each group holds indices into names. Entries 0 and 2 differ only in their bad byte, and entry
  // 3 already contains a real U+FFFD, so all three read the same after repair. The repaired c and
  // d names stay distinct and are not listed.
  EXPECT_EQ(repair_collisions(names), (std::vector<std::vector<std::size_t>>{{0, 2, 3}}));
  EXPECT_TRUE(repair_collisions({"a.jpg", "b.jpg", "a" + r(1) + ".jpg"}).empty());
}

}  // namespace
}  // namespace veldari::util
