#pragma once

#include <string_view>

namespace veldari::shell {

// The Content-Type of a packaged file, chosen by its extension (letter case ignored) from a
// fixed table; a module script served with any other type would not run. Files with an
// extension outside the table are sent as application/octet-stream.
std::string_view mime_type_for(std::string_view path);

// Whether the type is text, so that the response names the UTF-8 charset.
bool is_text_type(std::string_view mime);

}  // namespace veldari::shell
