#pragma once
// The page's settings that outlive a start: the confidence threshold and whether subfolders
// are included.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace veldari::app {

struct Settings {
  double confidence_threshold = 0.1;
  bool include_subfolders = true;
};

// The settings in `file`; the defaults when it is missing, unreadable or not a settings file
// (a threshold that is not a number from 0 to 1 included, main/threshold.hpp). Never fails.
Settings load_settings(const std::filesystem::path& file);

// Writes `settings` to `file` atomically, making its folder when needed.
util::Result<void> save_settings(const Settings& settings, const std::filesystem::path& file);

// {"confidenceThreshold": n, "includeSubfolders": b}: the page's form and the file's.
nlohmann::json settings_json(const Settings& settings);

}  // namespace veldari::app
