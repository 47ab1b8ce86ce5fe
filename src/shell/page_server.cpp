/*
 * Answers the page scheme's requests from two sources: GResources for the page host and a
 * PictureServer for the picture hosts. handle_request parses the URI and picks the source by host;
 * resource files are finished at once, while pictures may be answered later from another thread
 * and come back to the UI thread through the queue. Each response goes through finish, so errors
 * carry the same set of headers as files.
 */
#include "shell/page_server.hpp"

#include <memory>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "shell/config.hpp"
#include "shell/mime.hpp"

namespace veldari::shell {

// The two picture hosts are listed under img-src because 'self' covers only the page's own origin.
const char* const PAGE_CSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: veldari://thumb veldari://image; font-src 'self' data:; connect-src "
    "'self'; media-src 'self'; "
    "worker-src 'self'; manifest-src 'self'; object-src 'none'; frame-src 'none'; "
    "child-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

namespace {

// What handle_request needs for one registration. The queue is held by reference, so it must
// outlive the registration and any picture still being made.
struct Served {
  std::string prefix;
  UiQueue& queue;
  PictureServer pictures;
};

// A null body gives an empty stream and length 0. Only text types gain a charset: "text/css"
// becomes "text/css; charset=utf-8", while "image/png" stays as it is.
void finish(WebKitURISchemeRequest* request, GBytes* body, guint status, const char* reason,
            std::string_view mime) {
  const gsize size = body ? g_bytes_get_size(body) : 0;
  g_autoptr(GInputStream) stream =
      body ? g_memory_input_stream_new_from_bytes(body) : g_memory_input_stream_new();
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, reason);
  const std::string type =
      is_text_type(mime) ? std::string(mime) + "; charset=utf-8" : std::string(mime);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  soup_message_headers_replace(headers, "Content-Length", std::to_string(size).c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy", PAGE_CSP);
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership

  webkit_uri_scheme_request_finish_with_response(request, response);
}

void not_found(WebKitURISchemeRequest* request) {
  static constexpr char TEXT[] = "Not Found";
  // The bytes are not copied, hence the static array; the size less 1 leaves out the closing NUL,
  // so 9 bytes are sent.
  g_autoptr(GBytes) body = g_bytes_new_static(TEXT, sizeof TEXT - 1);
  finish(request, body, 404, "Not Found", "text/plain");
}

// Statuses other than 200, 503 and 500 become a 404, and so does a 200 without bytes.
void answer_picture(WebKitURISchemeRequest* request, const PictureAnswer& answer) {
  if (answer.status == 200 && answer.jpeg) {
    // The bytes stay shared with the cache; the response holds a reference until it is read.
    auto* keep = new std::shared_ptr<const std::vector<std::uint8_t>>(answer.jpeg);
    // The free function runs when the last reference to the GBytes goes, and deletes the heap copy
    // of the shared_ptr that kept the vector alive.
    g_autoptr(GBytes) body = g_bytes_new_with_free_func(
        answer.jpeg->data(), answer.jpeg->size(),
        [](gpointer p) {
          delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p);
        },
        keep);
    finish(request, body, 200, "OK", "image/jpeg");
  } else if (answer.status == 503) {
    static constexpr char TEXT[] = "Busy";
    g_autoptr(GBytes) body = g_bytes_new_static(TEXT, sizeof TEXT - 1);
    finish(request, body, 503, "Service Unavailable", "text/plain");
  } else if (answer.status == 500) {
    static constexpr char TEXT[] = "Cannot show this picture";
    g_autoptr(GBytes) body = g_bytes_new_static(TEXT, sizeof TEXT - 1);
    finish(request, body, 500, "Internal Server Error", "text/plain");
  } else {
    not_found(request);
  }
}

// Hands the request to the picture server; the answer comes back through the queue, so the
// request is finished on the UI thread whichever thread made the picture.
void serve_picture(const Served& served, WebKitURISchemeRequest* request, GUri* uri) {
  if (!served.pictures) return not_found(request);
  const char* query = g_uri_get_query(uri);
  // Keeps the request alive after the handler returns. The posted task drops this one reference,
  // so the answer must come just once.
  g_object_ref(request);
  UiQueue& queue = served.queue;
  // Host, path and query point into `uri`, which handle_request frees when it returns, so a
  // picture server that works on later must copy them first.
  served.pictures(g_uri_get_host(uri), g_uri_get_path(uri),
                  query ? std::optional<std::string_view>(query) : std::nullopt,
                  [&queue, request](PictureAnswer answer) {
                    queue.post([request, answer = std::move(answer)] {
                      // The reference taken above ends with the answer.
                      g_autoptr(WebKitURISchemeRequest) held = request;
                      answer_picture(held, answer);
                    });
                  });
}

void handle_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto* served = static_cast<const Served*>(user_data);
  // The ENCODED flag keeps the percent escapes in path and query, so that resource_path_for
  // decodes the path itself, once.
  g_autoptr(GUri) uri =
      g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return not_found(request);
  const char* host = g_uri_get_host(uri);
  if (host && is_picture_host(host)) return serve_picture(*served, request, uri);
  std::optional<std::string> path;
  if (host && std::string_view(host) == PAGE_HOST) {
    path = resource_path_for(served->prefix, g_uri_get_path(uri));
  }
  // Empty for an unknown host and for a refused path alike.
  if (!path) return not_found(request);

  g_autoptr(GBytes) body =
      g_resources_lookup_data(path->c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!body) return not_found(request);
  finish(request, body, 200, "OK", mime_type_for(*path));
}

}  // namespace

// With prefix "/p", "/assets/a%20b.js" becomes "/p/assets/a b.js". Decoding comes before the
// segment check, so "/%2e%2e/x" is refused just like "/../x".
std::optional<std::string> resource_path_for(std::string_view prefix, std::string_view uri_path) {
  if (uri_path.empty() || uri_path == "/") uri_path = "/index.html";
  if (uri_path.front() != '/') return std::nullopt;
  const std::string encoded(uri_path);
  // Escaped slashes stay refused, so one segment can never turn into two.
  g_autofree char* decoded = g_uri_unescape_string(encoded.c_str(), "/");
  if (!decoded) return std::nullopt;
  const std::string_view path(decoded);
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::size_t start = 1;
  // The `<=` lets the loop see the empty segment after a closing slash: for "/a/" start goes from
  // 1 to 3, the path's size, and the empty segment there is refused.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  return std::string(prefix) + std::string(path);
}

void register_page_scheme(WebKitWebContext* context, std::string prefix, UiQueue& queue,
                          PictureServer pictures) {
  // Owned by the registration from here on: the callback passed below deletes it.
  auto* served = new Served{std::move(prefix), queue, std::move(pictures)};
  webkit_web_context_register_uri_scheme(context, PAGE_SCHEME, &handle_request, served,
                                         [](gpointer data) { delete static_cast<Served*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, PAGE_SCHEME);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, PAGE_SCHEME);
}

}  // namespace veldari::shell
