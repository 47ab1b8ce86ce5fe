#include "util/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace veldari::util {

// Decoding follows the "maximal subpart" practice of the Unicode standard: each maximal
// prefix of a valid sequence that cannot be completed becomes one U+FFFD.
namespace {

// Copies the well-formed sequences of `s` and hands each maximal ill-formed subpart to `bad`.
template <typename Bad>
std::string repaired(std::string_view s, Bad bad) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      bad(out, s.substr(i, 1));
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const std::uint8_t c = p[i + j];
      const std::uint8_t l = (j == 1) ? lo : 0x80;
      const std::uint8_t h = (j == 1) ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (j == len) {
      out.append(s.substr(i, len));
    } else {
      bad(out, s.substr(i, j));
    }
    i += j;
  }
  return out;
}

}  // namespace

std::string to_valid_utf8(std::string_view s) {
  return repaired(s, [](std::string& out, std::string_view) { out.append("\xEF\xBF\xBD"); });
}

std::string utf8_showing_bytes(std::string_view s) {
  return repaired(s, [](std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : bytes) {
      const auto b = static_cast<std::uint8_t>(c);
      out += "\\x";
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0xF]);
    }
  });
}

std::vector<std::vector<std::size_t>> repair_collisions(const std::vector<std::string>& names) {
  // Only a repaired name can read like another: the repaired ones first (there are few), then
  // the valid names that read like one of them.
  std::unordered_map<std::string, std::vector<std::size_t>> by_text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string text = to_valid_utf8(names[i]);
    if (text != names[i]) by_text[std::move(text)].push_back(i);
  }
  if (by_text.empty()) return {};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto it = by_text.find(names[i]);
    if (it != by_text.end()) it->second.push_back(i);
  }
  std::vector<std::vector<std::size_t>> out;
  for (auto& entry : by_text) {
    if (entry.second.size() < 2) continue;
    std::sort(entry.second.begin(), entry.second.end());
    out.push_back(std::move(entry.second));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veldari::util
