/*
 * Writes the stored results as a MegaDetector-style JSON file. write_md_json works on a snapshot
 * of the state and takes one of three routes: results opened from a batch file are written from
 * that file, read anew; results with no choice made go out as stored; others first pass through
 * records_to_export. A refused or failed step ends the export with its error.
 */
#include "main/md_export.hpp"

#include <charconv>
#include <cstdlib>
#include <map>
#include <string_view>
#include <system_error>

#include "checks/batch.hpp"
#include "exports/md_read.hpp"
#include "exports/source_photos.hpp"
#include "megadetector/megadetector.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "util/atomic_file.hpp"
#include "util/fnv1a.hpp"

namespace veldari::main {

std::chrono::system_clock::time_point md_completion_time() {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) {
    const std::string_view text(epoch);
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a number: 86400 gives the start of 2 January 1970 UTC, while 86400x
    // stops at the x and falls back to the clock.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
      return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    }
  }
  return std::chrono::system_clock::now();
}

namespace {

// Results opened from a batch file: that file again, with the choice applied.
util::Result<void> write_opened_batch(const App& app, const std::filesystem::path& file,
                                      const ExportChoice& choice, const CheckList& checks) {
  auto input = exports::read_md_file(*app.batch_file);
  if (!input) return std::unexpected(std::move(input.error()));
  const auto identity = nlohmann::json::parse(app.identity, nullptr, false);
  // The digest is taken over the parsed document dumped again, so a difference in spacing alone
  // does not count as a change.
  const auto digest = util::hex_64(util::fnv1a_64(input->document.dump()));
  if (!identity.is_object() || identity["batch"]["digest"] != digest) {
    return util::fail(input->name + " has changed since it was opened: open it again");
  }
  std::map<std::string, checks::PhotoCheck> by_name;
  if (choice.checked) {
    // An index means the same photo in checks and names; photos without a check are left out, and
    // the shorter list sets the end.
    for (std::size_t i = 0; i < checks.size() && i < app.names.size(); ++i) {
      if (checks[i]) by_name.emplace(app.names[i], *checks[i]);
    }
  }
  std::optional<float> min;
  if (choice.min_confidence) min = static_cast<float>(*choice.min_confidence);
  // Changes the document in place; the same object is then written.
  auto applied = checks::apply_to_batch(input->document, input->name, by_name, {}, min);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return util::write_file_atomic(file, exports::md_text(input->document));
}

}  // namespace

util::Result<void> write_md_json(const AppState& state, const std::string& detector,
                                 const std::filesystem::path& file,
                                 const exports::MdOptions& options, const ExportChoice& choice,
                                 const CheckList& checks) {
  exports::MdRunInfo info;
  info.detector = detector;
  info.completion_time = exports::md_time_text(md_completion_time());
  info.image_size = megadetector::INPUT_WIDTH;
  // A copy of the records (as the export list would be), so that no lock is held while the
  // file is written and the images' EXIF blocks are read.
  const App app = state.snapshot();
  // Comes before the routes part, so that a refused target ends the export on each of them.
  if (auto own = exports::refuse_source_photo(app.results, file); !own) return own;
  if (app.batch_file) return write_opened_batch(app, file, choice, checks);
  info.scoring = std::string(opencv_yolov5::scoring_name(app.scoring));
  info.engine = std::string(opencv_yolov5::engine_name(app.engine));
  if (!choice.checked && !choice.min_confidence) {
    return exports::export_md_json(app.results, app.path, info, options, file);
  }
  const ToExport chosen = records_to_export(app, choice, checks);
  exports::MdOptions with = options;
  // marks points into chosen, which therefore has to stay alive until the export returns.
  if (chosen.marks) with.marks = &*chosen.marks;
  return exports::export_md_json(chosen.records, app.path, info, with, file);
}

}  // namespace veldari::main
