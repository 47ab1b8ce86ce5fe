/*
 * Builds the failed form of an image record, leaving size, detections, detail and stamp at their
 * empty defaults.
 */
#include "structures/structures.hpp"

#include <utility>

namespace veldari::structures {

VeldariImageDetections VeldariImageDetections::new_failed(std::string file, std::string error,
                                                          FailureKind kind) {
  VeldariImageDetections r;
  r.file = std::move(file);
  r.error = std::move(error);
  r.failure_kind = kind;
  return r;
}

}  // namespace veldari::structures
