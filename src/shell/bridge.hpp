#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "main/host.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/ui_queue.hpp"

namespace veldari::shell {

// Runs one application command; `reply` may be called from any thread, once.
using CommandHandler =
    std::function<void(std::string_view command, const nlohmann::json& args, main::Reply reply)>;

// The back end's end of the page bridge: receives calls through the `veldari` message
// handler, runs "shell:" facilities itself, hands everything else to the application's
// commands, and settles calls and delivers events by evaluating scripts in the page.
//
// Calls are only taken from the app's own top-level page: the handler lives in an isolated
// script world that no page script can reach, and the one script that forwards calls into it
// is injected into the top frame of the app's origin only.
class Bridge {
 public:
  Bridge(WebKitWebView* view, GtkWindow* window, GtkWidget* size_box, UiQueue& queue);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds the bridge's scripts and handler; call before the first page load.
  void install(WebKitUserContentManager* content);
  void set_commands(CommandHandler commands) { commands_ = std::move(commands); }

  // UI thread only.
  void emit(std::string_view name, const nlohmann::json& payload);
  // Without limits the user cannot resize the window; with them, within them.
  struct WindowLimits {
    int min_width, min_height, max_width, max_height;
  };
  void set_window_size(int width, int height, std::optional<WindowLimits> limits = std::nullopt);

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);

  void handle(Call call);
  void handle_facility(const Call& call, main::Reply reply);
  main::Reply reply_for(std::uint64_t id);
  void settle(std::uint64_t load, std::uint64_t id, bool ok, const nlohmann::json& value);
  void evaluate(const std::string& script);

  WebKitWebView* view_;
  GtkWindow* window_;
  GtkWidget* size_box_;
  UiQueue& queue_;
  CommandHandler commands_;
  std::uint64_t load_ = 0;  // counts committed page loads; replies carry the one they came from
};

}  // namespace veldari::shell
