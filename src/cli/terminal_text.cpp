/*
 * Copies text byte by byte after making it valid UTF-8, replacing control characters with visible
 * escapes and leaving other characters, multi-byte ones included, as they are.
 */
#include "cli/terminal_text.hpp"

#include <cstdio>

#include "util/utf8.hpp"

namespace veldari::cli {

std::string terminal_text(std::string_view text) {
  const std::string valid = util::to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  auto escape = [&out](unsigned code) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", code);
    out += buffer;
  };
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls (CSI among them), in their two-byte UTF-8 form.
      escape(static_cast<unsigned char>(valid[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace veldari::cli
