#pragma once
// `photo_details`: what the review learns of its photos after their records, their capture
// times (for sequences and the order by time) and the sizes a batch file left out, read from
// the head of each photo. Worked out once per set of results.

#include <cstdint>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"

namespace veldari::main {

class PhotoDetails {
 public:
  // {"times": [text or null, ...], "sizes": [[width, height] or null, ...]} by record index.
  // A time is a batch file's `datetime`, else the photo's EXIF DateTimeOriginal (else
  // DateTime); a size is given for a record that has none. The photos are read side by side.
  nlohmann::json of(const AppState& state);

 private:
  std::mutex mutex_;  // one reading at a time; a second asker waits for its answer
  std::optional<std::uint64_t> generation_;
  nlohmann::json answer_;
};

}  // namespace veldari::main
