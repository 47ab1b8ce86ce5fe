#pragma once
// Results in the MegaDetector batch output format, the file that Timelapse, AddaxAI and the
// MegaDetector postprocessing tools read.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::exports {

// The format version this writer follows.
inline constexpr const char* MD_FORMAT_VERSION = "1.6";
// Confidence thresholds that MegaDetector v5 recommends to downstream tools.
inline constexpr double MD_TYPICAL_THRESHOLD = 0.2;
inline constexpr double MD_CONSERVATIVE_THRESHOLD = 0.05;

struct MdRunInfo {
  std::string detector;         // the model file's name (no folder), e.g. md_v5a.0.0-1280x1280.onnx
  std::string completion_time;  // "YYYY-MM-DD HH:MM:SS"
  int image_size = 1280;        // the network's input size
};

// "YYYY-MM-DD HH:MM:SS" in local time, the form the format's readers expect.
std::string md_time_text(std::chrono::system_clock::time_point when);

// The MegaDetector version for a model file name ("md_v5b.0.0.pt" gives "v5b.0.0"); names that
// do not follow MegaDetector's naming are taken as the v5a network this application runs.
std::string md_version_of(std::string_view model_file_name);

// The whole document for an export list (records whose `file` is already relative to the run
// folder, "/"-separated). Keys keep the order in which they are written.
nlohmann::ordered_json md_document(const std::vector<structures::VeldariImageDetections>& list,
                                   const MdRunInfo& info);

// Writes md_document() as an indented JSON text, replacing `output_path` atomically.
util::Result<void> export_md_json(const std::vector<structures::VeldariImageDetections>& list,
                                  const MdRunInfo& info, const std::filesystem::path& output_path);

}  // namespace veldari::exports
