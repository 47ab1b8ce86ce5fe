#pragma once
// The names of an enumeration's values as the page, the command line and the stored files
// write them: one table per enumeration, which every reader and every refusal text is made from.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veldari::util {

template <class E, std::size_t N>
class EnumNames {
 public:
  using Entry = std::pair<std::string_view, E>;
  static_assert(N > 0, "an enumeration without names");

  // The entries in the order the texts list them; the first is the default's.
  constexpr EnumNames(const Entry (&entries)[N]) {
    for (std::size_t i = 0; i < N; ++i) entries_[i] = entries[i];
  }

  constexpr auto begin() const { return entries_.begin(); }
  constexpr auto end() const { return entries_.end(); }
  constexpr std::size_t size() const { return N; }

  // The name of `value`; the first entry's for a value the table does not hold.
  constexpr std::string_view name(E value) const {
    for (const auto& [name, entry] : entries_) {
      if (entry == value) return name;
    }
    return entries_[0].first;
  }

  // The value named exactly `text`, if any.
  constexpr std::optional<E> find(std::string_view text) const {
    for (const auto& [name, value] : entries_) {
      if (name == text) return value;
    }
    return std::nullopt;
  }

  // The names joined by `separator`, each between `quote`s: ("`", ", ") gives
  // "`objectness`, `yolov5`".
  std::string list(std::string_view separator, std::string_view quote = {}) const {
    std::string text;
    for (const auto& [name, value] : entries_) {
      if (!text.empty()) text += separator;
      text += quote;
      text += name;
      text += quote;
    }
    return text;
  }

  // "one of `a`, `b`": what a refusal says was expected.
  std::string one_of() const { return "one of " + list(", ", "`"); }

 private:
  std::array<Entry, N> entries_{};
};

}  // namespace veldari::util
