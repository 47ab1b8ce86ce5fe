#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "shell/ui_queue.hpp"

namespace veldari::shell {

// The answer to a picture request: 200 with JPEG bytes, or an error status without a body.
struct PictureAnswer {
  int status = 404;
  std::shared_ptr<const std::vector<std::uint8_t>> jpeg;
};

// Answers requests for the hosts PICTURE_HOSTS of the scheme, given the host, the path (still
// percent-encoded) and the query (none when absent). Called on the UI thread; `answer` may be
// called from any thread, once.
using PictureServer = std::function<void(std::string_view host, std::string_view path,
                                         std::optional<std::string_view> query,
                                         std::function<void(PictureAnswer)> answer)>;

// The Content-Security-Policy sent with every packaged file: only the app's own origin may
// provide scripts, styles, images, fonts and connections; no frames, plug-ins or forms.
extern const char* const PAGE_CSP;

// Maps the path of a request URI (still percent-encoded, e.g. "/assets/a%20b.js") to the
// resource path under `prefix`. "/" stands for "/index.html". Paths with ".", ".." or empty
// segments, encoded slashes or NUL bytes are refused.
std::optional<std::string> resource_path_for(std::string_view prefix, std::string_view uri_path);

// Registers the page scheme on `context`: secure, CORS-enabled, served from the registered
// GResources under `prefix`, with explicit Content-Type and CSP headers and 404 for anything
// that is not there. Requests for the picture hosts go to `pictures` (404 without one) and
// are finished through `queue` on the UI thread.
void register_page_scheme(WebKitWebContext* context, std::string prefix, UiQueue& queue,
                          PictureServer pictures);

}  // namespace veldari::shell
