#include "exports/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace veldari::exports {
namespace {

// The shortest round-trip digits of a finite, non-zero float and its decimal point position:
// value = 0.<digits> * 10^point.
struct Decimal {
  char digits[16];
  int length = 0;
  int point = 0;
};

Decimal shortest(float magnitude) {
  // std::to_chars without a precision finds the shortest digits that read back to the same
  // float; the scientific layout is the easiest to take apart ("d.ddde-XX").
  char text[32];
  const auto res =
      std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  Decimal d;
  const char* p = text;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.length++] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
  d.point = exponent + 1;
  return d;
}

char* write_special(char* out, float value) {
  const char* text = std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  const std::size_t n = std::strlen(text);
  std::memcpy(out, text, n);
  return out + n;
}

char* write_zeros(char* out, int count) {
  if (count <= 0) return out;
  std::memset(out, '0', static_cast<std::size_t>(count));
  return out + count;
}

char* write_digits(char* out, const char* digits, int count) {
  if (count <= 0) return out;
  std::memcpy(out, digits, static_cast<std::size_t>(count));
  return out + count;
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
  const Decimal d = shortest(std::fabs(value));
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

char* write_uint(char* out, std::uint64_t value) { return std::to_chars(out, out + 20, value).ptr; }

}  // namespace veldari::exports
