#pragma once
// What a run reports to its host as it goes, as the Host's typed calls take it; the page's wire
// form of each is made in one place (page_events.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veldari::main {

// An image is handed to a detector.
struct Progress {
  std::uint64_t current = 0;         // images handed before this one
  std::uint64_t total = 0;           // images in the run
  double percent = 0.0;              // current of total, in percent
  std::string path;                  // the image as the run's folder names it (util::event_path)
  std::optional<std::uint64_t> eta;  // seconds left, once the estimate has one
};

// A run went through all its images and stored its records.
struct RunComplete {
  std::uint64_t total = 0;
  // What discovery could not read and left out (`Cannot list folder "P": reason`).
  std::vector<std::string> skipped;
};

// What the hosts say while the model loads and once the run is complete.
inline constexpr const char* LOADING_TEXT = "Loading MegaDetector model...";
inline constexpr const char* COMPLETE_TEXT = "Processing Complete";

}  // namespace veldari::main
