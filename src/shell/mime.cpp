/*
 * Chooses the Content-Type of a file from the last extension in its path and tells which types
 * count as text. The lookup is a linear scan of a constant table, so calls share no mutable state,
 * and the views returned point at string literals that stay valid for the whole program.
 */
#include "shell/mime.hpp"

#include <array>
#include <utility>

namespace veldari::shell {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> TABLE{{
    {"html", "text/html"},        {"htm", "text/html"},
    {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain"},        {"svg", "image/svg+xml"},
    {"png", "image/png"},         {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
    {"webp", "image/webp"},       {"ico", "image/x-icon"},
    {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},          {"otf", "font/otf"},
    {"wasm", "application/wasm"}, {"xml", "application/xml"},
}};

// Folds ASCII capitals in `a` only, so `b` must already be lower case: "PNG" matches "png", but a
// table key with a capital would match nothing.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // The dot is sought in the last segment only, so "/v1.2/readme" has no extension, while
  // "a.min.js" gives "js". A leading dot, as in ".html", does not start one.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = name.substr(dot + 1);
  for (const auto& [ext, mime] : TABLE) {
    if (equal_ignoring_case(extension, ext)) return mime;
  }
  return "application/octet-stream";
}

bool is_text_type(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" ||
         mime == "application/manifest+json" || mime == "image/svg+xml" ||
         mime == "application/xml";
}

}  // namespace veldari::shell
