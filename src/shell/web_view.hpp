#pragma once

#include <functional>

#include <webkit2/webkit2.h>

namespace veldari::shell {

struct WebViewOptions {
  bool controlled_by_automation = false;  // test builds only
  bool console_to_stdout = false;         // test builds only
};

// A web view for the packaged page, locked down: it navigates only within the app's scheme,
// opens no windows, grants no permission and shows no context menu or developer tools.
WebKitWebView* create_web_view(WebKitWebContext* context, WebKitUserContentManager* content,
                               const WebViewOptions& options);

// Compiles the content filter that blocks every load outside the app's scheme and adds it to
// `content`. `done(true)` runs once it is in force, `done(false)` if it could not be made.
void install_content_filter(WebKitUserContentManager* content, std::function<void(bool)> done);

}  // namespace veldari::shell
