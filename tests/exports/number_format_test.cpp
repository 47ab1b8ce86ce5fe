#include "exports/number_format.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace veldari::exports {
namespace {

struct Case {
  float value;
  const char* results_file;  // format_float
  const char* threshold;     // format_threshold
};

constexpr float inf = std::numeric_limits<float>::infinity();

const Case cases[] = {
    {0.91f, "0.91", "0.91"},
    {0.42f, "0.42", "0.42"},
    {0.1f, "0.1", "0.1"},
    {1.0f, "1.0", "1"},
    {0.0f, "0.0", "0"},
    {-0.0f, "-0.0", "-0"},
    {0.123456789f, "0.12345679", "0.12345679"},
    {0.000001f, "0.000001", "0.000001"},
    {0.0000012345f, "0.0000012345", "0.0000012345"},
    {9e-7f, "9e-7", "0.0000009"},
    {2.5e-7f, "2.5e-7", "0.00000025"},
    {1e13f, "1e13", "10000000000000"},
    {1.5e13f, "1.5e13", "15000000000000"},
    {9999999e6f, "9999999000000.0", "9999999000000"},
    {123456.0f, "123456.0", "123456"},
    {1234.5f, "1234.5", "1234.5"},
    {-0.5f, "-0.5", "-0.5"},
    {-3.0f, "-3.0", "-3"},
    {-9e-7f, "-9e-7", "-0.0000009"},
    {-1e20f, "-1e20", "-100000000000000000000"},
    {std::numeric_limits<float>::max(), "3.4028235e38", "340282350000000000000000000000000000000"},
    {std::numeric_limits<float>::denorm_min(), "1e-45",
     "0.000000000000000000000000000000000000000000001"},
    {std::numeric_limits<float>::min(), "1.1754944e-38",
     "0.000000000000000000000000000000000000011754944"},
    {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
    {inf, "inf", "inf"},
    {-inf, "-inf", "-inf"},
};

TEST(NumberFormat, Table) {
  for (const Case& c : cases) {
    EXPECT_EQ(format_float(c.value), c.results_file) << "value " << c.value;
    EXPECT_EQ(format_threshold(c.value), c.threshold) << "value " << c.value;
  }
}

// The significant digits of a results-file number: no sign, point, exponent, leading zeros or
// the ".0" of whole values; trailing zeros of the integer part are dropped too.
std::string significant_digits(std::string text) {
  if (const auto e = text.find('e'); e != std::string::npos) text.resize(e);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return digits;
}

// Over many bit patterns: the text reads back to the same float, carries the shortest digits
// (those of the scientific form) and its layout follows the thresholds (exponent form exactly
// below 1e-6 and from 1e13 on).
TEST(NumberFormat, ReadsBackBitForBit) {
  std::uint32_t state = 12345;
  for (int i = 0; i < 200000; ++i) {
    state = state * 1664525u + 1013904223u;
    const float v = std::bit_cast<float>(state);
    if (!std::isfinite(v)) continue;
    const std::string text = format_float(v);
    const std::string plain = format_threshold(v);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(text.c_str(), nullptr)), state) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(std::strtof(plain.c_str(), nullptr)), state) << plain;
    const float mag = std::fabs(v);
    const bool exponent = text.find('e') != std::string::npos;
    ASSERT_EQ(exponent, mag != 0.0f && (mag < 1e-6f || mag >= 1e13f)) << text;
    ASSERT_EQ(plain.find('e'), std::string::npos) << plain;
    if (!exponent) {
      ASSERT_NE(text.find('.'), std::string::npos) << text;
    }
    ASSERT_EQ(text.find('+'), std::string::npos) << text;
    if (v != 0.0f) {
      char sci[32];
      char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
      ASSERT_EQ(significant_digits(text), significant_digits(std::string(sci, end))) << text;
    }
  }
}

TEST(NumberFormat, UnsignedIntegers) {
  char buf[max_float_chars];
  EXPECT_EQ(std::string(buf, write_uint(buf, 0)), "0");
  EXPECT_EQ(std::string(buf, write_uint(buf, 4294967295u)), "4294967295");
  EXPECT_EQ(std::string(buf, write_uint(buf, 18446744073709551615u)), "18446744073709551615");
  // Every value around each change in digit count, and all of the short-number fast paths.
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v < 20000; ++v) values.push_back(v);
  for (std::uint64_t p = 10;; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1});
    if (p == 10000000000000000000u) break;  // the largest power of ten that fits
  }
  for (const std::uint64_t v : values) {
    char want[24];
    char* want_end = std::to_chars(want, want + sizeof want, v).ptr;
    ASSERT_EQ(std::string(buf, write_uint(buf, v)), std::string(want, want_end)) << v;
  }
}

TEST(RoundDecimal, HalfAwayFromZeroOnTheShortestText) {
  struct RoundCase {
    float value;
    int places;
    const char* written;  // the double as a JSON writer prints it
  };
  const RoundCase round_cases[] = {
      {0.1245f, 3, "0.125"},  // text 0.1245, although the float is just below it
      {0.1244f, 3, "0.124"},
      {0.14999998f, 3, "0.15"},  // the float arithmetic's near miss of 0.15
      {0.0005f, 3, "0.001"},
      {0.0004999f, 3, "0.0"},
      {0.9995f, 3, "1.0"},  // the carry runs into the units
      {1.0f, 3, "1.0"},
      {0.0f, 4, "0.0"},
      {-0.0f, 4, "0.0"},
      {-0.00004f, 4, "0.0"},      // never "-0.0"
      {-0.12345f, 4, "-0.1235"},  // away from zero
      {0.00005f, 4, "0.0001"},    // shortest text 5e-05, taken in plain digits
      {0.99995f, 4, "1.0"},
      {0.33333334f, 4, "0.3333"},
      {123.45f, 1, "123.5"},
      {9.96f, 1, "10.0"},
      {1e-30f, 4, "0.0"},
      {std::numeric_limits<float>::infinity(), 3, "0.0"},
      {std::numeric_limits<float>::quiet_NaN(), 3, "0.0"},
  };
  for (const auto& c : round_cases) {
    EXPECT_EQ(nlohmann::json(round_decimal(c.value, c.places)).dump(), c.written)
        << format_float(c.value) << " to " << c.places;
  }
}

}  // namespace
}  // namespace veldari::exports
