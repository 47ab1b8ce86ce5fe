#include "shell/bridge.hpp"

#include <cmath>
#include <memory>
#include <string>

#include "main/command_args.hpp"
#include "shell/config.hpp"
#include "shell/dialogs.hpp"
#include "shell/fixed_size_bin.hpp"

namespace veldari::shell {

namespace {

using nlohmann::json;

// Main world, top frame of the app only: gives the page the handler it calls. The call text
// travels to the isolated world as a DOM event on the top document, which the page's own
// frames alone can reach.
constexpr const char* PAGE_SIDE_SCRIPT = R"JS((() => {
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.veldari) return;
  const veldari = Object.freeze({
    postMessage(text) {
      document.dispatchEvent(new CustomEvent("veldari:call", { detail: String(text) }));
    },
  });
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze({ veldari }) }),
    configurable: false,
    writable: false,
  });
})();)JS";

// Isolated world, top frame of the app only: the one holder of the real handler.
constexpr const char* WORLD_SIDE_SCRIPT = R"JS((() => {
  const handler = window.webkit.messageHandlers.veldari;
  document.addEventListener("veldari:call", (event) => {
    if (typeof event.detail === "string") handler.postMessage(event.detail);
  }, true);
})();)JS";

constexpr int MAX_WINDOW_SIDE = 16384;

// Reads a window side in logical points: a finite number from 1 to MAX_WINDOW_SIDE.
std::optional<int> window_side(const json& args, const char* key, std::string& error) {
  const auto it = args.find(key);
  if (it == args.end()) {
    error = main::invalid_args_text(key, "shell:set_window_size", "missing field");
    return std::nullopt;
  }
  if (!it->is_number()) {
    error = main::invalid_args_text(key, "shell:set_window_size", "expected a number");
    return std::nullopt;
  }
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 1 || value > MAX_WINDOW_SIDE) {
    error =
        main::invalid_args_text(key, "shell:set_window_size", "expected a size from 1 to 16384");
    return std::nullopt;
  }
  return static_cast<int>(std::lround(value));
}

}  // namespace

Bridge::Bridge(WebKitWebView* view, GtkWindow* window, GtkWidget* size_box, UiQueue& queue)
    : view_(view), window_(window), size_box_(size_box), queue_(queue) {
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

void Bridge::install(WebKitUserContentManager* content) {
  const gchar* const allow[] = {"veldari://app/*", nullptr};
  g_autoptr(WebKitUserScript) page_side =
      webkit_user_script_new(PAGE_SIDE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  g_autoptr(WebKitUserScript) world_side = webkit_user_script_new_for_world(
      WORLD_SIDE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, allow, nullptr);
  webkit_user_content_manager_add_script(content, page_side);
  webkit_user_content_manager_add_script(content, world_side);

  const std::string signal = std::string("script-message-received::") + MESSAGE_HANDLER;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content, MESSAGE_HANDLER,
                                                                       BRIDGE_WORLD);
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // From the commit on, the old document is gone: answers meant for it must not reach the
  // new one, whose call ids start again at 1.
  if (event == WEBKIT_LOAD_COMMITTED) ++static_cast<Bridge*>(self)->load_;
}

void Bridge::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                        gpointer self_ptr) {
  auto* self = static_cast<Bridge*>(self_ptr);
  const char* uri = webkit_web_view_get_uri(self->view_);
  const std::string origin_prefix = std::string(PAGE_ORIGIN) + "/";
  if (!uri || !std::string_view(uri).starts_with(origin_prefix)) return;

  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_autofree char* text = jsc_value_to_string(value);
  auto call = parse_call(text);
  if (!call) {
    if (call.error().id != 0) self->reply_for(call.error().id)(false, call.error().message);
    return;
  }
  self->handle(std::move(*call));
}

void Bridge::handle(Call call) {
  main::Reply reply = reply_for(call.id);
  if (call.cmd.starts_with("shell:")) return handle_facility(call, std::move(reply));
  if (!commands_) return reply(false, "command " + call.cmd + " not found");
  commands_(call.cmd, call.args, std::move(reply));
}

void Bridge::handle_facility(const Call& call, main::Reply reply) {
  auto give_path = [reply](std::optional<std::string> path) {
    reply(true, path ? json(*path) : json(nullptr));
  };
  // Optional texts: missing or null is empty.
  std::string refused;
  auto optional_text = [&call, &refused](const char* key) {
    const auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::string();
    if (!it->is_string()) {
      if (refused.empty()) refused = main::invalid_args_text(key, call.cmd, "expected a string");
      return std::string();
    }
    return it->get<std::string>();
  };
  if (call.cmd == "shell:open_folder") {
    DialogStart start{optional_text("folder"), optional_text("name")};
    if (!refused.empty()) return reply(false, refused);
    pick_folder(window_, give_path, start);
  } else if (call.cmd == "shell:open_file") {
    DialogStart start{optional_text("folder"), {}};
    if (!refused.empty()) return reply(false, refused);
    pick_open_file(window_, start, give_path);
  } else if (call.cmd == "shell:save_file") {
    DialogStart start{optional_text("folder"), optional_text("defaultName")};
    if (!refused.empty()) return reply(false, refused);
    pick_save_file(window_, start, give_path);
  } else if (call.cmd == "shell:set_title") {
    const std::string title = optional_text("title");
    if (!refused.empty()) return reply(false, refused);
    gtk_window_set_title(window_, window_title(title).c_str());
    reply(true, nullptr);
  } else if (call.cmd == "shell:set_window_size") {
    std::string error;
    const auto width = window_side(call.args, "width", error);
    const auto height = width ? window_side(call.args, "height", error) : std::nullopt;
    if (!width || !height) return reply(false, error);
    std::optional<WindowLimits> limits;
    if (call.args.contains("minWidth") || call.args.contains("minHeight") ||
        call.args.contains("maxWidth") || call.args.contains("maxHeight")) {
      int sides[4] = {};
      const char* keys[4] = {"minWidth", "minHeight", "maxWidth", "maxHeight"};
      for (int i = 0; i < 4; ++i) {
        const auto side = window_side(call.args, keys[i], error);
        if (!side) return reply(false, error);
        sides[i] = *side;
      }
      const WindowLimits l{sides[0], sides[1], sides[2], sides[3]};
      if (l.min_width > *width || *width > l.max_width) {
        return reply(false, main::invalid_args_text("width", call.cmd,
                                                    "expected a size from minWidth to maxWidth"));
      }
      if (l.min_height > *height || *height > l.max_height) {
        return reply(false, main::invalid_args_text("height", call.cmd,
                                                    "expected a size from minHeight to maxHeight"));
      }
      limits = l;
    }
    set_window_size(*width, *height, limits);
    reply(true, nullptr);
  } else {
    reply(false, "command " + call.cmd + " not found");
  }
}

main::Reply Bridge::reply_for(std::uint64_t id) {
  const std::uint64_t load = load_;
  // Every answer goes through the queue, also one given on the UI thread, so that answers
  // and events keep the order in which they were produced.
  return [this, load, id](bool ok, json value) {
    queue_.post([this, load, id, ok, value = std::move(value)] { settle(load, id, ok, value); });
  };
}

void Bridge::settle(std::uint64_t load, std::uint64_t id, bool ok, const json& value) {
  if (load != load_) return;  // the page that asked is gone
  evaluate(settle_script(id, ok, value));
}

void Bridge::emit(std::string_view name, const json& payload) {
  evaluate(emit_script(name, payload));
}

void Bridge::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Bridge::set_window_size(int width, int height, std::optional<WindowLimits> limits) {
  // The box fixes what the window asks for; the default size and the resize make a window
  // that is not resizable by the user follow at once, also when it shrinks. With limits the
  // box asks only for their minimum and the window manager keeps the user within them.
  if (limits) {
    fixed_size_bin_set_size_range(size_box_, width, height, limits->min_width, limits->min_height);
    GdkGeometry geometry{};
    geometry.min_width = limits->min_width;
    geometry.min_height = limits->min_height;
    geometry.max_width = limits->max_width;
    geometry.max_height = limits->max_height;
    gtk_window_set_resizable(window_, TRUE);
    gtk_window_set_geometry_hints(
        window_, nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  } else {
    fixed_size_bin_set_size(size_box_, width, height);
    gtk_window_set_geometry_hints(window_, nullptr, nullptr, static_cast<GdkWindowHints>(0));
    gtk_window_set_resizable(window_, FALSE);
  }
  gtk_window_set_default_size(window_, width, height);
  gtk_window_resize(window_, width, height);
}

}  // namespace veldari::shell
