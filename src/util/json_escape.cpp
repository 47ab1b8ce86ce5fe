/*
 * Escapes text into JSON string form in one pass over a raw output pointer; append_json_string
 * first sizes the string for the worst case, then trims it.
 */
#include "util/json_escape.hpp"

#include <cstring>

namespace veldari::util {

char* json_escape(char* p, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const char ch : text) {
    // Unsigned, because UTF-8 bytes from 0x80 up could otherwise be negative and pass for control
    // characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != '"' && c != '\\') {
      *p++ = ch;
      continue;
    }
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\t':
        *p++ = 't';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\r':
        *p++ = 'r';
        break;
      default:
        // With the backslash already written, byte 0x1f adds u001f: six bytes in all.
        std::memcpy(p, "u00", 3);
        p[3] = hex[c >> 4];
        p[4] = hex[c & 0xF];
        p += 5;
    }
  }
  return p;
}

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  // Three bytes of text get 2 + 3 * 6 = 20 bytes.
  out.resize(start + 2 + text.size() * JSON_ESCAPE_MAX_GROWTH);
  char* p = out.data() + start;
  *p++ = '"';
  p = json_escape(p, text);
  *p++ = '"';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

}  // namespace veldari::util
