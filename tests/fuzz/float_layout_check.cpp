// Checks write_float and write_threshold for every one of the 2^32 float bit patterns against a
// layout built here from std::to_chars's shortest scientific form. About 30 minutes of CPU time
// (9 minutes on 8 threads of a busy machine); run by hand after touching number_format.cpp:
//
//   build/bin/float_layout_check [threads=8]
#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exports/number_format.hpp"

namespace {

// The documented layout, from the shortest digits and decimal exponent of `v`.
void reference(float v, std::string& results, std::string& threshold) {
  // Tested before the sign is taken, so NaN patterns with the sign bit set also give plain "NaN".
  if (std::isnan(v)) {
    results = threshold = "NaN";
    return;
  }
  const std::string sign = std::signbit(v) ? "-" : "";
  if (std::isinf(v)) {
    results = threshold = sign + "inf";
    return;
  }
  // Matches -0.0f too; signbit keeps its sign, giving "-0.0" and "-0".
  if (v == 0.0f) {
    results = sign + "0.0";
    threshold = sign + "0";
    return;
  }
  // fabs of a float stays a float, so to_chars finds the shortest digits for float rather than
  // double.
  char text[32];
  char* end =
      std::to_chars(text, text + sizeof text, std::fabs(v), std::chars_format::scientific).ptr;
  const std::string sci(text, end);
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // Counts the digits before the decimal point: 150 is "1.5e+02", so digits is "15" and point is
  // 3.
  const int point = std::stoi(sci.substr(e + 1)) + 1;
  const int n = static_cast<int>(digits.size());
  // With digits "15", point -1 gives 0.015, point 1 gives 1.5, and point 3 gives 150, or 150.0
  // with the suffix.
  auto plain = [&](bool whole_suffix) {
    if (point <= 0) return "0." + std::string(-point, '0') + digits;
    if (point >= n) return digits + std::string(point - n, '0') + (whole_suffix ? ".0" : "");
    return digits.substr(0, point) + "." + digits.substr(point);
  };
  threshold = sign + plain(false);
  // Results are plain from 1e-6 (point -5) up to below 1e13; 1e-7 and 1e13 take the exponent form.
  // Thresholds are plain at any size.
  if (point > -6 && point <= 13) {
    results = sign + plain(true);
  } else {
    results = sign + digits.substr(0, 1) + (n > 1 ? "." + digits.substr(1) : "") + "e" +
              std::to_string(point - 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 8;
  std::atomic<std::uint64_t> mismatches{0};
  std::mutex print;
  std::vector<std::thread> pool;
  // 2^32 does not fit in 32 bits, so total and the loop counter are 64 bits wide; a 32-bit counter
  // would wrap and never finish.
  const std::uint64_t total = std::uint64_t{1} << 32;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string want_results, want_threshold;
      char buf[veldari::exports::max_float_chars];
      // Threads interleave: of 8, thread 3 takes patterns 3, 11, 19 and so on, so no pattern is
      // missed or done twice.
      for (std::uint64_t bits = t; bits < total; bits += threads) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        reference(v, want_results, want_threshold);
        // Copied out before write_threshold reuses the buffer.
        const std::string got(buf, veldari::exports::write_float(buf, v));
        const std::string threshold(buf, veldari::exports::write_threshold(buf, v));
        const bool bad = got != want_results || threshold != want_threshold;
        // fetch_add returns the count before adding, so the first 20 mismatches are printed while
        // later ones are still counted.
        if (bad && mismatches.fetch_add(1) < 20) {
          std::lock_guard lock(print);
          std::printf("0x%08x: want %s / %s, got %s / %s\n", static_cast<unsigned>(bits),
                      want_results.c_str(), want_threshold.c_str(),
                      veldari::exports::format_float(v).c_str(), threshold.c_str());
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  std::printf("%llu float bit patterns checked, %llu mismatches\n",
              static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(mismatches.load()));
  return mismatches.load() == 0 ? 0 : 1;
}
