#pragma once
// The application's fixed identity and the description of its one window.

#include <string>
#include <string_view>

#include "build_info.hpp"

namespace veldari::shell {

inline constexpr const char* PRODUCT_NAME = build_info::PRODUCT_NAME;
inline constexpr const char* VERSION = build_info::VERSION;
inline constexpr const char* BUNDLE_IDENTIFIER = build_info::APPLICATION_ID;
// The icon's name in the icon theme, as the menu entry and the notification give it.
inline constexpr const char* ICON_NAME = build_info::APPLICATION_ID;

inline constexpr const char* WINDOW_LABEL = "main";
inline constexpr const char* WINDOW_TITLE = "Veldari Detector";
// The window's title naming what the page shows (the folder being processed), or the plain
// title for an empty `what`.
inline std::string window_title(std::string_view what) {
  if (what.empty()) return WINDOW_TITLE;
  return std::string(what) + " - " + WINDOW_TITLE;
}
inline constexpr int WINDOW_WIDTH = 500;
inline constexpr int WINDOW_HEIGHT = 300;

// The packaged page is served from this scheme and host; nothing else may load.
inline constexpr const char* PAGE_SCHEME = "veldari";
inline constexpr const char* PAGE_HOST = "app";
inline constexpr const char* PAGE_ORIGIN = "veldari://app";
inline constexpr const char* PAGE_ENTRY = "veldari://app/index.html";
// Pictures of the latest run for the review screen come from these hosts of the same scheme.
constexpr bool is_picture_host(std::string_view host) { return host == "thumb" || host == "image"; }

// Where the built page lives inside the executable's GResource bundle.
inline constexpr const char* PAGE_RESOURCE_PREFIX = build_info::PAGE_RESOURCE_PREFIX;
inline constexpr const char* ICON_RESOURCE_PREFIX = build_info::ICON_RESOURCE_PREFIX;

// The page calls the back end through this message handler.
inline constexpr const char* MESSAGE_HANDLER = "veldari";
// The script world in which the handler exists; the page's own scripts cannot reach it.
inline constexpr const char* BRIDGE_WORLD = "veldari-bridge";

}  // namespace veldari::shell
