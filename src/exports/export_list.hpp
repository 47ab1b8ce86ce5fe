#pragma once
// The export list: the stored records with their paths made relative to the run folder.

#include <string>
#include <string_view>
#include <vector>

#include "structures/structures.hpp"

namespace veldari::exports {

// A copy of every record with `file` made relative to `folder`; a record of the folder itself
// (a run given one image) gets the image's file name.
std::vector<structures::VeldariImageDetections> make_export_list(
    const std::vector<structures::VeldariImageDetections>& results, std::string_view folder);

// `record` with only its detections at or above `min_confidence`: an export at a stricter
// threshold than the run's, without running again.
structures::VeldariImageDetections at_confidence(const structures::VeldariImageDetections& record,
                                                 float min_confidence);

}  // namespace veldari::exports
