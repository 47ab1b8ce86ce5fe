#pragma once
// `run_summary`: what the export screen says about the latest completed run.

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "structures/structures.hpp"

namespace veldari::main {

// What a run's records hold, as the export screen and the command-line tool's last line say it.
struct RunCounts {
  std::size_t images = 0;
  std::size_t animals = 0;  // images with at least one detection of the category
  std::size_t humans = 0;
  std::size_t vehicles = 0;
  std::size_t empty = 0;   // read, without detections
  std::size_t failed = 0;  // failed records: images that could not be read

  // Counts one more record.
  void add(const structures::VeldariImageDetections& record);
};
RunCounts count_records(const std::vector<structures::VeldariImageDetections>& records);

// {images, animals, humans, vehicles, empty, failed, failures: [{file, reason, detail}], notes:
//  [{file, detail}], confidenceThreshold, seconds}. `animals`, `humans` and `vehicles` count the
// images with at least one detection of that kind; `empty` the images read without any;
// `failed` those that could not be read, listed in `failures` with the file relative to the
// folder, the plain reason and what the library said (null when nothing); `notes` the images
// read with something to say (image data that ends early). `seconds` is the run's time, its
// earlier segments (before a stop) included.
nlohmann::json run_summary(const AppState& state);

}  // namespace veldari::main
