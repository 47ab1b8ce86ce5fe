#include "main/commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "exports/csv.hpp"
#include "exports/export_list.hpp"
#include "exports/json.hpp"
#include "exports/source_photos.hpp"
#include "main/md_export.hpp"
#include "main/resources.hpp"
#include "util/paths.hpp"
#include "util/utf8.hpp"

namespace veldari::main {

void showup(Host& host) { host.show_window(); }

bool is_dir(const std::string& path) {
  // The system would see only the part before a NUL byte; the whole text names nothing.
  if (!util::refuse_nul(path)) return false;
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

nlohmann::json model_status(Host& host) {
  const auto file = host.resolve_resource(MODEL_RESOURCE);
  std::error_code ec;
  const bool found = file && std::filesystem::is_regular_file(*file, ec);
  const auto user = Resources(LookupEnvironment::current(), std::nullopt).user_model_file();
  return {
      {"found", found},
      {"fileName", MODEL_FILE_NAME},
      {"folder", user ? nlohmann::json(util::to_valid_utf8(util::path_text(user->parent_path())))
                      : nlohmann::json(nullptr)},
      {"installCommand", "veldari-detect install-model FILE"}};
}

util::Result<void> run_export(Host& host, const AppState& state, const std::string& format,
                              const std::string& output_path, const ExportChoice& choice,
                              const CheckList& checks) {
  std::string label;
  util::Result<void> written;
  if (format == "csv" || format == "json") {
    // Folder and results come from one lock, so they always belong to the same run; the list
    // is converted while it is copied.
    std::optional<exports::ReviewMarks> marks;
    auto list = state.read(
        [&](const App& app) -> util::Result<std::vector<structures::VeldariImageDetections>> {
          if (auto own = exports::refuse_source_photo(app.results, output_path); !own) {
            return std::unexpected(own.error());
          }
          if (!choice.checked && !choice.min_confidence) {
            return exports::make_export_list(app.results, app.path);
          }
          ToExport chosen = records_to_export(app, choice, checks);
          marks = std::move(chosen.marks);
          return exports::make_export_list(chosen.records, app.path);
        });
    const exports::ReviewMarks* with = marks ? &*marks : nullptr;
    if (!list) {
      written = std::unexpected(list.error());
    } else if (format == "csv") {
      label = "CSV";
      written = exports::export_csv(std::move(*list), output_path, with);
    } else {
      label = "JSON";
      written = exports::export_json(std::move(*list), output_path, with);
    }
  } else if (format == "md-json") {
    // The batch file names the model the run used, as veldari-detect's does.
    label = "MegaDetector JSON";
    const auto model = host.resolve_resource(MODEL_RESOURCE);
    written = write_md_json(state, model ? util::path_text(model->filename()) : std::string(),
                            output_path, {}, choice, checks);
  } else {
    // Nothing was written: no completion is announced.
    written = util::fail("Unknown export format");
  }
  if (!written) {
    host.show_message("Export Failed", util::to_valid_utf8(written.error().message));
    return written;
  }
  const auto written_to = std::filesystem::absolute(output_path);
  host.show_done("Export Complete",
                 "The " + label + " export has completed. It was written to \"" +
                     util::to_valid_utf8(util::path_text(written_to)) + "\".",
                 written_to.parent_path());
  return written;
}

namespace {

// The processed folder, written as the same components or reached by another name (a link, a
// ".." climbing back into it): a copy there would replace its own source photo.
bool is_processed_folder(const std::string& output_path, const std::string& processed) {
  if (util::same_path(output_path, processed)) return true;
  std::error_code ec;
  return !processed.empty() && std::filesystem::equivalent(output_path, processed, ec);
}

std::string count_of(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The sentences of an image-set export that ended, in the order the reader needs them.
std::string image_set_text(const exports::ImageExportSummary& s, const std::string& folder) {
  const std::string where = "\"" + util::to_valid_utf8(folder) + "\"";
  std::string text;
  if (s.failed > 0) {
    text = std::to_string(s.failed) + " of " + count_of(s.selected, "image", "images") +
           " could not be written to " + where + ": " + s.first_failed;
  } else if (s.stopped) {
    text = "The image export was stopped: " + std::to_string(s.written) + " of " +
           count_of(s.selected, "image was", "images were") + " written to " + where + ".";
  } else {
    text = "The image export has completed. " + count_of(s.written, "image was", "images were") +
           " written to " + where + ".";
  }
  if (s.unreadable > 0) {
    text += " " + count_of(s.unreadable, "selected image", "selected images") +
            " could not be read: " + s.first_unreadable;
    if (!text.ends_with('.')) text += '.';
  }
  return text;
}

}  // namespace

nlohmann::json image_set_count(const AppState& state, const exports::FilterCriteria& filter,
                               const ExportChoice& choice, const CheckList& checks) {
  return state.read([&](const App& app) {
    // The records the export would copy from: the checked or stricter ones when chosen.
    std::optional<ToExport> chosen;
    if (choice.checked || choice.min_confidence) chosen = records_to_export(app, choice, checks);
    const auto& records = chosen ? chosen->records : app.results;
    const auto selected = std::count_if(records.begin(), records.end(),
                                        [&filter](const structures::VeldariImageDetections& r) {
                                          return exports::is_selected(r, filter);
                                        });
    return nlohmann::json{{"selected", selected}, {"total", records.size()}};
  });
}

std::expected<exports::ImageExportSummary, ImageSetFailure> run_export_image_set(
    Host& host, const AppState& state, const std::string& output_path,
    const exports::FilterCriteria& filter, const exports::DrawCriteria& draw,
    const std::function<bool()>& should_stop, const ExportChoice& choice, const CheckList& checks) {
  App app = state.snapshot();
  if (choice.checked || choice.min_confidence) {
    app.results = records_to_export(app, choice, checks).records;
  }
  if (is_processed_folder(output_path, app.path)) {
    host.show_message("Export Error", SAME_FOLDER_TEXT);
    return std::unexpected(ImageSetFailure{ImageSetFailure::Kind::SameFolder, SAME_FOLDER_TEXT});
  }
  // The page's image-set card draws these as its progress bar.
  const exports::ExportProgress progress = [&host](std::size_t current, std::size_t total) {
    host.export_progress(current, total);
  };
  auto done = exports::export_image(app.results, app.path, output_path, filter, draw, should_stop,
                                    progress);
  if (!done) {
    std::string reason = util::to_valid_utf8(done.error().message);
    host.show_message("Export Failed", reason);
    return std::unexpected(ImageSetFailure{ImageSetFailure::Kind::Failed, std::move(reason)});
  }
  std::string text = image_set_text(*done, output_path);
  // A copy that could not be written is a failure, never a completion; so is a stop, which the
  // user asked for (the copies made stay whole).
  if (done->failed > 0 || done->stopped) {
    host.show_message(done->failed > 0 ? "Export Failed" : "Image Export Stopped", text);
    return std::unexpected(ImageSetFailure{ImageSetFailure::Kind::Failed, std::move(text)});
  }
  host.show_done("Image Export Complete", std::move(text), std::filesystem::absolute(output_path));
  return std::move(*done);
}

}  // namespace veldari::main
