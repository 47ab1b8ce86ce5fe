#pragma once
// The page's settings that outlive a start: the confidence threshold, whether subfolders are
// included, the scoring rule, the engine and the folder processed last (where the folder picker
// opens).

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "opencv_yolov5/engine_kind.hpp"
#include "opencv_yolov5/scoring.hpp"
#include "util/error.hpp"

namespace veldari::main {

inline constexpr double DEFAULT_SEQUENCE_GAP = 60.0;
inline constexpr double MAX_SEQUENCE_GAP = 86400.0;

// Whether `seconds` can be kept as the sequence gap: a number of seconds from 0 to a day.
inline bool valid_sequence_gap(double seconds) {
  return seconds >= 0.0 && seconds <= MAX_SEQUENCE_GAP;
}

struct Settings {
  double confidence_threshold = 0.1;
  bool include_subfolders = true;
  opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness;
  opencv_yolov5::Engine engine = opencv_yolov5::DEFAULT_ENGINE;
  std::string last_folder;  // empty: none yet
  // Seconds between two photos of one sequence at most, on the review screen.
  double sequence_gap = DEFAULT_SEQUENCE_GAP;
};

// No settings file is larger; a larger file is not read.
inline constexpr std::uint64_t MAX_SETTINGS_BYTES = 64 * 1024;

// The settings in `file`; the defaults when it is missing, unreadable, not a regular file,
// larger than MAX_SETTINGS_BYTES or not a settings file (a threshold that is not a number from 0
// to 1 included, main/threshold.hpp). A file without the scoring rule, the engine, the last
// folder or the sequence gap (written before they were kept), or with a rule or engine this
// version does not know or a gap out of range, keeps its threshold and subfolder choice and
// takes the default for the rest. Never fails.
Settings load_settings(const std::filesystem::path& file);

// Writes `settings` to `file` atomically, making its folder when needed; anything but a regular
// file in its place (a pipe, a device) is refused.
util::Result<void> save_settings(const Settings& settings, const std::filesystem::path& file);

// {"confidenceThreshold": n, "includeSubfolders": b, "scoring": name, "engine": name,
// "lastFolder": text or null, "sequenceGap": seconds}: the page's form and the file's.
nlohmann::json settings_json(const Settings& settings);

}  // namespace veldari::main
