#pragma once
// Results in the MegaDetector batch output format, the file that Timelapse, AddaxAI and the
// MegaDetector postprocessing tools read.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports/review_marks.hpp"
#include "structures/structures.hpp"
#include "util/error.hpp"

namespace veldari::exports {

// The format version this writer follows.
inline constexpr const char* MD_FORMAT_VERSION = "1.6";

// The failure texts the format's readers know: the image could not be read or decoded, or
// anything after that went wrong. The record's plain reason goes into `failure_detail`.
inline constexpr const char* MD_IMAGE_ACCESS_FAILURE = "image access failure";
inline constexpr const char* MD_INFERENCE_FAILURE = "inference failure";

// Decimals kept in the file, as the format's own tools write it.
inline constexpr int MD_CONFIDENCE_DECIMALS = 3;
inline constexpr int MD_BBOX_DECIMALS = 4;

// What the file tells its readers about the detector: the MegaDetector version and the
// confidence thresholds recommended for it.
struct MdDetectorMetadata {
  std::string version;
  double typical_threshold = 0.0;
  double conservative_threshold = 0.0;

  friend bool operator==(const MdDetectorMetadata&, const MdDetectorMetadata&) = default;
};

// From the model file's name: "md_v5a..." is v5a.0.0 and "md_v5b..." v5b.0.0, both with 0.2 and
// 0.05; any other name is "unknown" with 0.2 and 0.1, the values the format's own tools use
// for a detector they do not know.
MdDetectorMetadata md_detector_metadata(std::string_view model_file_name);

struct MdRunInfo {
  std::string detector;         // the model file's name (no folder), e.g. md_v5a.0.0-1280x1280.onnx
  std::string completion_time;  // "YYYY-MM-DD HH:MM:SS"
  int image_size = 1280;        // the network's input size
  std::string scoring = "objectness";  // the name of the scoring rule of the run
  std::string engine = "opencv";       // the name of the engine that ran the network
};

// What the batch tool's options add to each image.
struct MdOptions {
  bool image_size = false;       // `width` and `height` of every processed image
  bool image_timestamp = false;  // `datetime`: EXIF DateTimeOriginal, or null without one
  std::string path_prefix;       // put in front of every `file`, as given
  // Checked results: a detection drawn by hand also has "manual": true (the format's readers
  // pass over keys they do not know).
  const ReviewMarks* marks = nullptr;
};

// "YYYY-MM-DD HH:MM:SS" in local time, the form the format's readers expect.
std::string md_time_text(std::chrono::system_clock::time_point when);

// The whole document for the records of a run over `folder` (each `file` as the run stored it:
// the timestamps are read from there). Images are named relative to the folder with "/"
// separators and sorted by name, byte by byte. Keys keep the order in which they are written.
nlohmann::ordered_json md_document(const std::vector<structures::VeldariImageDetections>& results,
                                   std::string_view folder, const MdRunInfo& info,
                                   const MdOptions& options = {});

// A document as the file's text: one-space indentation, ASCII only (everything else as \u
// escapes, characters beyond U+FFFF as surrogate pairs, so that a reader that assumes an
// ASCII or Latin-1 encoding reads it right), a final line feed.
std::string md_text(const nlohmann::ordered_json& document);

// Writes the file for a run (md_document, md_text), replacing `output_path` atomically. The
// command-line tool and the desktop export both write through here.
util::Result<void> export_md_json(const std::vector<structures::VeldariImageDetections>& results,
                                  std::string_view folder, const MdRunInfo& info,
                                  const MdOptions& options,
                                  const std::filesystem::path& output_path);

}  // namespace veldari::exports
