/*
 * Builds detection records by hand, so the results writers can be tested without running a model.
 * Records made by image() carry a size and perhaps no detections, those made by failed() carry an
 * error instead, and worked_results() mixes both. Tests derived from ScratchDir write below dir_
 * and then read the output back or list the folder with entries().
 */
#pragma once
// Shared pieces of the results-file tests: a scratch folder, file reading, sample records.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "structures/structures.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace veldari::exports::testing {

namespace fs = std::filesystem;

using test::read_file;
using test::write_file;

inline std::string golden(const std::string& name) {
  return read_file(fs::path(VELDARI_SOURCE_DIR) / "tests/exports/golden" / name);
}

// Names every entry of a folder, to check that no temporary file was left behind.
inline std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted to compare equal to a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture object for each test, so tests do not see each other's files.
class ScratchDir : public ::testing::Test {
 protected:
  test::TempDir scratch_{"veldari-exports"};
  // Must stay declared after scratch_: members are initialised in declaration order, and this one
  // reads scratch_.
  fs::path dir_ = scratch_.path();
};

inline structures::VeldariDetection detection(float x, float y, float w, float h,
                                              std::uint32_t class_index, float confidence) {
  return {x, y, w, h, class_index, confidence};
}

inline structures::VeldariImageDetections image(std::string file, std::uint32_t width,
                                                std::uint32_t height,
                                                std::vector<structures::VeldariDetection> dets) {
  structures::VeldariImageDetections r;
  r.file = std::move(file);
  r.image_width = width;
  r.image_height = height;
  r.detections = std::move(dets);
  return r;
}

// Size and detections keep the defaults of the structure; only the file and the error are set.
inline structures::VeldariImageDetections failed(std::string file, std::string error) {
  structures::VeldariImageDetections r;
  r.file = std::move(file);
  r.error = std::move(error);
  return r;
}

// An inline variable, so source files that include this header share one definition.
inline const std::string worked_error =
    "OpenCV(4.6.0) ./modules/imgcodecs/src/loadsave.cpp:816: error: (-215:Assertion failed) "
    "!buf.empty() in function 'imdecode_' (code: -215)";

// The three images of the documented example, with paths as the run stored them.
inline std::vector<structures::VeldariImageDetections> worked_results() {
  return {
      image("/data/survey/cam1/IMG_0001.JPG", 1920, 1080,
            {detection(0.2f, 0.25f, 0.1f, 0.3f, 0, 0.91f),
             detection(0.6f, 0.5f, 0.05f, 0.1f, 1, 0.42f)}),
      image("/data/survey/cam1/IMG_0002.JPG", 1920, 1080, {}),
      failed("/data/survey/cam2/IMG_0003.JPG", worked_error),
  };
}

}  // namespace veldari::exports::testing
