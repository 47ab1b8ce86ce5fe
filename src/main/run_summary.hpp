#pragma once
// `run_summary`: what the export screen says about the latest completed run.

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"

namespace veldari::app {

// {images, animals, humans, vehicles, empty, failed, failures: [{file, reason}],
//  confidenceThreshold, seconds}. `animals`, `humans` and `vehicles` count the images with at
// least one detection of that kind; `empty` the images read without any; `failed` those that
// could not be read, listed in `failures` with the file relative to the folder.
nlohmann::json run_summary(const AppState& state);

}  // namespace veldari::app
