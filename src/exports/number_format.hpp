#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace veldari::exports {

// Room that every function below needs at `out`.
inline constexpr std::size_t max_float_chars = 64;

// The shortest decimal text that reads back as the same 32-bit float, laid out for the results
// files: a point and at least one digit after it for whole values ("1.0", "0.0", "-0.0");
// plain notation for magnitudes from 1e-6 up to below 1e13; otherwise exponent notation with a
// lower-case "e", no plus sign and no leading zeros ("9e-7", "2.5e-7", "1e13", "1.5e13").
// NaN and the infinities come out as "NaN", "inf" and "-inf" (the JSON writer writes null for
// them instead). Returns the end of the written text; no terminating zero.
char* write_float(char* out, float value);
std::string format_float(float value);

// The shortest decimal text of the float in plain notation, never with an exponent and without
// a ".0" on whole values: 0.1 gives "0.1", 1 gives "1", 1e-7 gives "0.0000001". NaN and the
// infinities as in format_float. Used for the threshold line written at the start of a run.
char* write_threshold(char* out, float value);
std::string format_threshold(float value);

// The float's shortest decimal text (as format_float writes it) rounded to `places` digits after
// the point, half away from zero on that text, as the nearest double: 0.1245f (text "0.1245")
// gives 0.125 at three places, 0.14999998f gives 0.15. A JSON writer that prints doubles in
// their shortest form then shows the rounded decimal. NaN and the infinities give 0.
double round_decimal(float value, int places);

namespace detail {
inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
}  // namespace detail

// Decimal digits of an unsigned integer (at most 20). Inline and branch-light: the CSV rows
// write four per line, nearly all of them below 10000.
inline char* write_uint(char* out, std::uint64_t value) {
  if (value < 100) {
    if (value < 10) {
      *out = static_cast<char>('0' + value);
      return out + 1;
    }
    std::memcpy(out, detail::digit_pairs + 2 * value, 2);
    return out + 2;
  }
  if (value < 10000) {
    const auto high = value / 100;
    const auto low = value % 100;
    if (high < 10) {
      *out++ = static_cast<char>('0' + high);
    } else {
      std::memcpy(out, detail::digit_pairs + 2 * high, 2);
      out += 2;
    }
    std::memcpy(out, detail::digit_pairs + 2 * low, 2);
    return out + 2;
  }
  return std::to_chars(out, out + 20, value).ptr;
}

}  // namespace veldari::exports
