/*
 * Checks how a request path becomes a resource path under a prefix, which paths are refused, and
 * which MIME type an extension gives.
 */
#include "shell/page_server.hpp"

#include <gtest/gtest.h>

#include "shell/mime.hpp"

namespace veldari::shell {
namespace {

TEST(ResourcePath, MapsRequestPathsUnderThePrefix) {
  struct Case {
    const char* uri_path;
    const char* resource;
  };
  // The empty path and "/" both lead to index.html, and escapes are decoded: "%20" becomes a space
  // in the resource name.
  for (const Case& c :
       {Case{"/", "/p/index.html"}, Case{"", "/p/index.html"}, Case{"/index.html", "/p/index.html"},
        Case{"/assets/index-4f2a.js", "/p/assets/index-4f2a.js"},
        Case{"/a%20b.png", "/p/a b.png"}}) {
    EXPECT_EQ(resource_path_for("/p", c.uri_path), c.resource) << c.uri_path;
  }
}

// Escaped forms are refused like plain ones: "%2e%2e" is "..", "%2F" a slash, "%5C" a backslash,
// "%00" a null byte. "/%zz" is no valid escape, and "relative.js" lacks the leading slash.
TEST(ResourcePath, RefusesPathsThatCouldLeaveThePage) {
  for (const char* uri_path :
       {"/../secret", "/assets/../index.html", "/./index.html", "/a//b.js", "/assets/",
        "/a%2F..%2Fb", "/%2e%2e/x", "/a%00b", "/a%5Cb", "relative.js", "/%zz"}) {
    EXPECT_FALSE(resource_path_for("/p", uri_path).has_value()) << uri_path;
  }
}

TEST(MimeTable, GivesModuleScriptsAndStylesTheirTypes) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // Case is ignored (".MJS"), and only a dot inside the last segment counts: "/dir.js/file" and
  // "/.hidden" have no extension and get the fallback type.
  for (const Case& c :
       {Case{"/index.html", "text/html"}, Case{"/assets/index-1a.js", "text/javascript"},
        Case{"/x.MJS", "text/javascript"}, Case{"/assets/index.css", "text/css"},
        Case{"/manifest.json", "application/json"}, Case{"/robots.txt", "text/plain"},
        Case{"/favicon.ico", "image/x-icon"}, Case{"/logo192.png", "image/png"},
        Case{"/a.svg", "image/svg+xml"}, Case{"/f.woff2", "font/woff2"},
        Case{"/no-extension", "application/octet-stream"},
        Case{"/.hidden", "application/octet-stream"},
        Case{"/dir.js/file", "application/octet-stream"},
        Case{"/x.exe", "application/octet-stream"}}) {
    EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
  }
  EXPECT_TRUE(is_text_type("text/javascript"));
  // JSON counts as text although its type does not start with "text/".
  EXPECT_TRUE(is_text_type("application/json"));
  EXPECT_FALSE(is_text_type("image/png"));
}

}  // namespace
}  // namespace veldari::shell
