/*
 * Loads and saves the page's settings as one JSON object. Loading reads a size-limited file and
 * hands the text to `parse`, and a failure at either step ends in default settings instead of an
 * error. Saving makes the folder, checks what stands in the file's place and then writes the
 * output of `settings_json`, whose keys are the ones `parse` looks up. A key renamed in one of the
 * two must therefore be renamed in the other.
 */
#include "main/settings.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "main/threshold.hpp"
#include "util/atomic_file.hpp"
#include "util/file_stamp.hpp"
#include "util/utf8.hpp"

namespace veldari::main {
namespace {

// The threshold and the subfolder choice are required: if either is missing or invalid, the whole
// file is rejected. The other keys are optional and fall back one by one.
std::optional<Settings> parse(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next check.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const auto threshold = j.find("confidenceThreshold");
  const auto subfolders = j.find("includeSubfolders");
  if (threshold == j.end() || !threshold->is_number()) return std::nullopt;
  if (subfolders == j.end() || !subfolders->is_boolean()) return std::nullopt;
  const double value = threshold->get<double>();
  // A threshold of 1.5 also discards a valid subfolder choice, since the caller then takes the
  // defaults for everything.
  if (!valid_threshold(value)) return std::nullopt;
  Settings settings;
  settings.confidence_threshold = value;
  settings.include_subfolders = subfolders->get<bool>();
  const auto scoring = j.find("scoring");
  if (scoring != j.end() && scoring->is_string()) {
    settings.scoring = opencv_yolov5::scoring_from_name(scoring->get_ref<const std::string&>())
                           .value_or(opencv_yolov5::Scoring::objectness);
  }
  const auto engine = j.find("engine");
  if (engine != j.end() && engine->is_string()) {
    settings.engine = opencv_yolov5::engine_from_name(engine->get_ref<const std::string&>())
                          .value_or(opencv_yolov5::DEFAULT_ENGINE);
  }
  const auto folder = j.find("lastFolder");
  if (folder != j.end() && folder->is_string()) settings.last_folder = folder->get<std::string>();
  const auto gap = j.find("sequenceGap");
  // A gap of 90000 is above the 86400 limit, so the default of 60 stays; 0 is accepted.
  if (gap != j.end() && gap->is_number() && valid_sequence_gap(gap->get<double>())) {
    settings.sequence_gap = gap->get<double>();
  }
  return settings;
}

}  // namespace

Settings load_settings(const std::filesystem::path& file) {
  // A pipe or device in the file's place fails at once instead of keeping the open waiting, and
  // a file larger than any settings file is not read.
  auto read = util::read_regular_file(file, MAX_SETTINGS_BYTES);
  if (!read) return {};
  const std::string text(read->bytes.begin(), read->bytes.end());
  return parse(text).value_or(Settings{});
}

util::Result<void> save_settings(const Settings& settings, const std::filesystem::path& file) {
  std::error_code ec;
  // A bare file name has an empty parent path, for which there is no folder to make.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) {
    return util::fail("Cannot make the settings folder " + util::path_text(file.parent_path()) +
                      ": " + ec.message());
  }
  // The atomic writer writes a pipe in place, which would wait for a reader that never comes.
  const auto status = std::filesystem::status(file, ec);
  // `status` follows symbolic links, so a link to a regular file passes. A file that does not
  // exist yet passes too and is created by the write.
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return util::fail("Cannot save the settings: \"" + util::to_valid_utf8(util::path_text(file)) +
                      "\" is not a regular file");
  }
  return util::write_file_atomic(file, settings_json(settings).dump(2) + "\n");
}

nlohmann::json settings_json(const Settings& settings) {
  return {{"confidenceThreshold", settings.confidence_threshold},
          {"includeSubfolders", settings.include_subfolders},
          {"scoring", opencv_yolov5::scoring_name(settings.scoring)},
          {"engine", opencv_yolov5::engine_name(settings.engine)},
          {"lastFolder", settings.last_folder.empty()
                             ? nlohmann::json(nullptr)
                             : nlohmann::json(util::to_valid_utf8(settings.last_folder))},
          {"sequenceGap", settings.sequence_gap}};
}

}  // namespace veldari::main
