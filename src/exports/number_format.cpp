#include "exports/number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <system_error>

namespace veldari::exports {
namespace {

// The shortest round-trip digits of a finite, positive float and its decimal point position:
// value = 0.<digits> * 10^point.
struct Decimal {
  char digits[16];
  int length = 0;
  int point = 0;
};

Decimal shortest(float magnitude) {
  // std::to_chars without a precision finds the shortest digits that read back to the same
  // float; the scientific layout is the easiest to take apart: "d[.ddd]e[+-]dd", where a
  // float's exponent always has exactly two digits (its range is e-45 to e+38).
  Decimal d;
  char* text = d.digits;
  const char* end =
      std::to_chars(text, text + sizeof d.digits, magnitude, std::chars_format::scientific).ptr;
  const char* e = end - 4;
  const int exponent = (e[2] - '0') * 10 + (e[3] - '0');
  d.point = (e[1] == '-' ? -exponent : exponent) + 1;
  if (text[1] == '.') {
    // Close the gap left by the point: "d.ddd" becomes "dddd".
    d.length = static_cast<int>(e - text) - 1;
    for (int i = 1; i < d.length; ++i) text[i] = text[i + 1];
  } else {
    d.length = 1;
  }
  return d;
}

char* write_special(char* out, float value) {
  const char* text = std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  const std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

// A handful of bytes at most: plain loops beat library calls here.
char* write_zeros(char* out, int count) {
  for (int i = 0; i < count; ++i) *out++ = '0';
  return out;
}

char* write_digits(char* out, const char* digits, int count) {
  for (int i = 0; i < count; ++i) *out++ = digits[i];
  return out;
}

// Plain notation of a decimal; `whole_suffix` adds ".0" to whole values.
char* write_plain(char* out, const Decimal& d, bool whole_suffix) {
  if (d.point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = write_zeros(out, -d.point);
    return write_digits(out, d.digits, d.length);
  }
  if (d.point >= d.length) {
    out = write_digits(out, d.digits, d.length);
    out = write_zeros(out, d.point - d.length);
    if (whole_suffix) {
      *out++ = '.';
      *out++ = '0';
    }
    return out;
  }
  out = write_digits(out, d.digits, d.point);
  *out++ = '.';
  return write_digits(out, d.digits + d.point, d.length - d.point);
}

}  // namespace

char* write_float(char* out, float value) {
  if (!std::isfinite(value)) return write_special(out, value);
  if (std::signbit(value)) *out++ = '-';
  if (value == 0.0f) {
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  const float magnitude = std::fabs(value);
  // Between the float nearest 1e-6 and 2^24, the shortest plain form that std::to_chars finds
  // has the same digits (below 2^24 every integer digit is needed anyway) and needs no
  // rearranging; only whole values lack their ".0". Above 2^24 it would print exact integer
  // digits instead of the shortest ones, so those take the general path.
  if (magnitude >= 1e-6f && magnitude < 16777216.0f) {
    char* end =
        std::to_chars(out, out + max_float_chars - 3, magnitude, std::chars_format::fixed).ptr;
    // Below 2^24 every integer is a float, so the text has a point exactly when the value is
    // not whole.
    if (static_cast<float>(static_cast<std::uint32_t>(magnitude)) == magnitude) {
      *end++ = '.';
      *end++ = '0';
    }
    return end;
  }
  const Decimal d = shortest(magnitude);
  // Plain from 1e-6 (point -5) up to below 1e13 (point 13).
  if (d.point > -6 && d.point <= 13) return write_plain(out, d, true);
  *out++ = d.digits[0];
  if (d.length > 1) {
    *out++ = '.';
    out = write_digits(out, d.digits + 1, d.length - 1);
  }
  *out++ = 'e';
  return std::to_chars(out, out + 8, d.point - 1).ptr;
}

std::string format_float(float value) {
  char buf[max_float_chars];
  return std::string(buf, write_float(buf, value));
}

char* write_threshold(char* out, float value) {
  if (!std::isfinite(value)) return write_special(out, value);
  if (std::signbit(value)) *out++ = '-';
  if (value == 0.0f) {
    *out++ = '0';
    return out;
  }
  return write_plain(out, shortest(std::fabs(value)), false);
}

std::string format_threshold(float value) {
  char buf[max_float_chars];
  return std::string(buf, write_threshold(buf, value));
}

double round_decimal(float value, int places) {
  if (!std::isfinite(value) || value == 0.0f) return 0.0;
  // Plain notation of the shortest digits: at most 39 before the point (FLT_MAX) and 46 after
  // it (the smallest subnormal).
  char text[96];
  const char* end =
      std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::fixed).ptr;
  const char* point = std::find(static_cast<const char*>(text), end, '.');
  int whole = static_cast<int>(point - text);  // digits before the point
  std::string digits(static_cast<const char*>(text), point);
  if (point != end) digits.append(point + 1, end);
  const std::size_t keep = static_cast<std::size_t>(whole + places);
  if (digits.size() > keep) {
    const bool up = digits[keep] >= '5';
    digits.resize(keep);
    if (up) {
      std::size_t i = keep;
      while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
      if (i == 0) {
        digits.insert(digits.begin(), '1');
        ++whole;
      } else {
        ++digits[i - 1];
      }
    }
  }
  std::string rounded = digits.substr(0, static_cast<std::size_t>(whole));
  if (rounded.empty()) rounded = "0";
  rounded += '.';
  rounded += digits.substr(static_cast<std::size_t>(whole));
  rounded += '0';  // "1." is not a number for from_chars
  double result = 0.0;
  std::from_chars(rounded.data(), rounded.data() + rounded.size(), result);
  return value < 0.0f && result != 0.0 ? -result : result;  // never "-0.0"
}

}  // namespace veldari::exports
