#pragma once
// What the checks make of a run's records: the checked results that the exports write and
// `veldari-detect apply-checks` puts into a batch file.

#include <cstddef>
#include <functional>
#include <vector>

#include "checks/check.hpp"
#include "exports/review_marks.hpp"
#include "structures/structures.hpp"

namespace veldari::checks {

// `record` as `check` left it: rejected detections left out, categories and frames corrected,
// the boxes drawn by hand after the detector's (confidence 1); a photo marked empty has none.
// `manual` gets one flag per detection of the result. Sources outside the record are passed
// over (a check is made to fit its record before it is kept).
structures::VeldariImageDetections apply_check(const structures::VeldariImageDetections& record,
                                               const PhotoCheck& check, std::vector<bool>& manual);

struct CheckedResults {
  std::vector<structures::VeldariImageDetections> records;
  exports::ReviewMarks marks;
};

// Every record with its check, `check_of(position)` (null: unchecked). An unchecked record keeps
// the detector's detections at or above `min_confidence`; a checked one keeps what its check
// kept, whatever their confidence (a person said they are right). A failed record stays as it
// is, never checked.
CheckedResults apply_checks(const std::vector<structures::VeldariImageDetections>& records,
                            const std::function<const PhotoCheck*(std::size_t)>& check_of,
                            float min_confidence);

}  // namespace veldari::checks
