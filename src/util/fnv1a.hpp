#pragma once
// 64-bit FNV-1a: the project's one non-cryptographic hash (checkpoint checksums, the model
// file's digest, the shard of an image path). Stable across machines and runs, which is what
// those uses need; it does not stand up to deliberate collisions.

#include <cstdint>
#include <string>
#include <string_view>

namespace veldari::util {

class Fnv1a64 {
 public:
  static constexpr std::uint64_t offset_basis = 0xcbf29ce484222325ull;
  static constexpr std::uint64_t prime = 0x100000001b3ull;

  void update(std::string_view bytes) {
    std::uint64_t h = hash_;
    for (const unsigned char c : bytes) {
      h ^= c;
      h *= prime;
    }
    hash_ = h;
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = offset_basis;
};

inline std::uint64_t fnv1a_64(std::string_view bytes) {
  Fnv1a64 h;
  h.update(bytes);
  return h.value();
}

// Sixteen lower-case hex digits.
inline std::string hex_64(std::uint64_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = digits[value & 15];
    value >>= 4;
  }
  return text;
}

}  // namespace veldari::util
