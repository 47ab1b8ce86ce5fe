#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "main/progress.hpp"

namespace veldari::main {

// Settles one call: ok=true resolves with `value`, ok=false rejects with `value`.
using Reply = std::function<void(bool ok, nlohmann::json value)>;

// The one seam between the core and a front end (desktop shell, command-line tool, tests).
// Every method may be called from any thread and must not block on the user.
class Host {
 public:
  virtual ~Host() = default;

  // What a run and an export report as they go. A host that has a page hands them on as its
  // events (PageHost); the command-line tool draws its progress from them.
  //
  // The run has found its `images` images and loads the model.
  virtual void model_loading(std::uint64_t images) = 0;
  // The run hands an image to a detector (records taken over from an earlier run get none).
  virtual void progress(const Progress& progress) = 0;
  // The run went through its images; its records are stored.
  virtual void run_complete(const RunComplete& complete) = 0;
  // Said at once during a run (a detector lost, a checkpoint not saved); the run goes on.
  virtual void run_warning(const std::string& text) = 0;
  // A stopped run: the images it has records of, of those in the run.
  virtual void run_stopped(std::uint64_t done, std::uint64_t total) = 0;
  // The image-set export has finished `current` of the `total` images selected.
  virtual void export_progress(std::uint64_t current, std::uint64_t total) = 0;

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
