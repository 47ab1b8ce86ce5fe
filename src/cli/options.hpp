#pragma once
// Options of the veldari-detect tool. Declared on a CLI11 app so that further options (added
// by other modules of the tool) can join the same command line.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "engine/worker_choice.hpp"
#include "exports/image.hpp"
#include "exports/md_json.hpp"
#include "longrun/shard.hpp"
#include "opencv_yolov5/engine_kind.hpp"
#include "opencv_yolov5/scoring.hpp"

namespace veldari::cli {

// Exit statuses of the tool.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // the run or an export failed
inline constexpr int EXIT_USAGE = 2;   // the command line was refused

struct Options {
  std::string folder;
  float threshold = 0.1f;
  bool recursive = true;
  opencv_yolov5::Scoring scoring = opencv_yolov5::Scoring::objectness;
  opencv_yolov5::Engine engine = opencv_yolov5::DEFAULT_ENGINE;
  std::optional<std::filesystem::path> model;
  std::optional<std::filesystem::path> csv;
  std::optional<std::filesystem::path> json;
  std::optional<std::filesystem::path> overview;  // the per-folder counts as CSV
  std::optional<std::filesystem::path> image_dir;
  exports::FilterCriteria filter;  // defaults: include, intersect, intersect, intersect
  exports::DrawCriteria draw;      // all drawn unless --no-boxes
  bool progress_json = false;
  bool verbose = false;
  // Detectors side by side and OpenCV threads for each; 0 chooses from the machine.
  int workers = 0;
  int threads = 0;
  engine::WorkerKind worker_kind = engine::WorkerKind::process;
  // Long runs (declared by declare_long_run_options in cli_long_run.hpp).
  std::optional<std::filesystem::path> md_json;
  exports::MdOptions md;  // --md-image-size, --md-image-timestamp, --md-path-prefix
  std::optional<std::filesystem::path> checkpoint;
  std::size_t checkpoint_every = 500;
  bool keep_checkpoint = false;
  std::optional<longrun::Shard> shard;  // --shard: only this shard's images
  // --check: what a run checks before its first image, then the exit; nothing is run.
  bool check = false;
};

// Declares the options above on `app` (which writes into `options` while parsing).
void declare_options(CLI::App& app, Options& options);

// Parses `argv` into the options declared on `app`. Returns nothing when the tool should go
// on, or the exit status after --help/--version (0, text on `out`) or a usage error (2, the
// reason on `err`).
std::optional<int> parse_command_line(CLI::App& app, int argc, const char* const* argv,
                                      std::ostream& out, std::ostream& err);

// Reads a threshold text: a decimal number in [0, 1], nothing else.
std::optional<float> parse_threshold(const std::string& text);

}  // namespace veldari::cli
