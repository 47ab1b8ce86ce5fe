#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace veldari::main {

// Settles one call: ok=true resolves with `value`, ok=false rejects with `value`.
using Reply = std::function<void(bool ok, nlohmann::json value)>;

// The one seam between the core and a front end (desktop shell, command-line tool, tests).
// Every method may be called from any thread and must not block on the user.
class Host {
 public:
  virtual ~Host() = default;

  // Sends an event (e.g. "progress") to the window that made the call.
  virtual void send_event(std::string_view name, const nlohmann::json& payload) = 0;
  // Shows a non-blocking information message box with one OK button.
  virtual void show_message(std::string title, std::string text) = 0;
  // The message box that ends an export; a front end that can open `folder` (where the export
  // was written) in the file manager offers to. By default a plain message box.
  virtual void show_done(std::string title, std::string text, std::filesystem::path folder) {
    (void)folder;
    show_message(std::move(title), std::move(text));
  }
  // Posts a system notification; failures are silent.
  virtual void notify(std::string title, std::string body) = 0;
  // Resolves a resource name (such as "../md_v5a.0.0-1280x1280.onnx") to a file path.
  virtual std::optional<std::filesystem::path> resolve_resource(std::string_view name) = 0;
  // Makes the main window visible.
  virtual void show_window() = 0;
};

}  // namespace veldari::main
