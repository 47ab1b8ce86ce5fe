#pragma once
// The bodies of the commands, free of any front end: the dispatcher (desktop page) and the
// command-line tool both call these.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "exports/image.hpp"
#include "main/app_state.hpp"
#include "main/checked_exports.hpp"
#include "main/host.hpp"
#include "util/error.hpp"

namespace veldari::main {

inline constexpr const char* SAME_FOLDER_TEXT =
    "The export folder cannot be the same as the raw images folder.";

// `showup`: makes the main window visible.
void showup(Host& host);

// `is_dir`: true for an existing directory (links followed); false otherwise, never an error.
bool is_dir(const std::string& path);

// `model_status`: whether the model file is found now (through the host's resource lookup),
// and what the page tells a user without one: the file's name, the folder it goes into and the
// command that puts it there. {found, fileName, folder (null without a home), installCommand}.
nlohmann::json model_status(Host& host);

// `export`: writes the latest stored results as "csv", "json" or "md-json" to `output_path`
// (what `choice` says of them, with `checks`) and shows the completion box, which names the file
// written. Fails with "Unknown export format" (after the box, as the page expects) or, when the
// file cannot be written, with the writer's reason after an "Export Failed" box.
util::Result<void> run_export(Host& host, const AppState& state, const std::string& format,
                              const std::string& output_path, const ExportChoice& choice = {},
                              const CheckList& checks = {});

// How `export_image_set` can end besides success: refused because the output folder is the
// processed folder (the page gets null), or failed with the reason.
struct ImageSetFailure {
  enum class Kind { SameFolder, Failed };
  Kind kind = Kind::Failed;
  std::string message;  // SAME_FOLDER_TEXT for SameFolder
};

// `image_set_count`: {selected, total}: how many of the latest run's records an image-set export
// with `filter` and `choice` copies (exports::is_selected over the records the export would
// write, its own rule), of how many.
nlohmann::json image_set_count(const AppState& state, const exports::FilterCriteria& filter,
                               const ExportChoice& choice = {}, const CheckList& checks = {});

// `export_image_set`: the image-set export into `output_path`, then its box: "Image Export
// Complete" with the count written and the folder (and how many selected images could not be
// read, with the first reason), or "Export Failed" when any copy could not be written, with
// "{failed} of {selected} images could not be written to "{folder}": {first reason}" (also the
// failure's message). `should_stop` ends the export early (the command-line tool's Ctrl-C, the
// page's Cancel), which is a failure saying how many were written, in an "Image Export Stopped"
// box. While it runs, Host::export_progress tells
// the images finished of those selected, throttled to about ten a second.
std::expected<exports::ImageExportSummary, ImageSetFailure> run_export_image_set(
    Host& host, const AppState& state, const std::string& output_path,
    const exports::FilterCriteria& filter, const exports::DrawCriteria& draw,
    const std::function<bool()>& should_stop = {}, const ExportChoice& choice = {},
    const CheckList& checks = {});

}  // namespace veldari::main
