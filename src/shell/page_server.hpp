#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace veldari::shell {

// The Content-Security-Policy sent with every packaged file: only the app's own origin may
// provide scripts, styles, images, fonts and connections; no frames, plug-ins or forms.
extern const char* const PAGE_CSP;

// Maps the path of a request URI (still percent-encoded, e.g. "/assets/a%20b.js") to the
// resource path under `prefix`. "/" stands for "/index.html". Paths with ".", ".." or empty
// segments, encoded slashes or NUL bytes are refused.
std::optional<std::string> resource_path_for(std::string_view prefix, std::string_view uri_path);

// Registers the page scheme on `context`: secure, CORS-enabled, served from the registered
// GResources under `prefix`, with explicit Content-Type and CSP headers and 404 for anything
// that is not there.
void register_page_scheme(WebKitWebContext* context, std::string prefix);

}  // namespace veldari::shell
