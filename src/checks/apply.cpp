/*
 * Turns the detector's records and a person's checks into final results, with flags that run in
 * step with the detections. apply_checks walks the records in order and hands each checked one to
 * apply_check; the others go through the confidence filter. apply_check works on a copy, so the
 * stored record stays as it was.
 */
#include "checks/apply.hpp"

#include "exports/export_list.hpp"

namespace veldari::checks {

structures::VeldariImageDetections apply_check(const structures::VeldariImageDetections& record,
                                               const PhotoCheck& check, std::vector<bool>& manual) {
  structures::VeldariImageDetections out = record;
  out.detections.clear();
  manual.clear();
  if (record.error || check.empty) return out;
  // Each detection with its correction, if the check lists one.
  std::vector<const BoxCheck*> corrections(record.detections.size(), nullptr);
  for (const BoxCheck& b : check.boxes) {
    // The pointers into check.boxes stay valid because the check does not change here. A position
    // without a correction keeps its null and is copied as it is below.
    if (b.source && *b.source < corrections.size()) corrections[*b.source] = &b;
  }
  const auto corrected = [](structures::VeldariDetection d, const BoxCheck& b) {
    if (b.category) d.class_index = *b.category - 1;
    if (b.frame) {
      d.x = (*b.frame)[0];
      d.y = (*b.frame)[1];
      d.width = (*b.frame)[2];
      d.height = (*b.frame)[3];
    }
    return d;
  };
  // With three detections, the second rejected, and one box drawn by hand, `manual` ends as false,
  // false, true.
  for (std::size_t i = 0; i < record.detections.size(); ++i) {
    const BoxCheck* b = corrections[i];
    if (b && b->rejected) continue;
    out.detections.push_back(b ? corrected(record.detections[i], *b) : record.detections[i]);
    manual.push_back(false);
  }
  for (const BoxCheck& b : check.boxes) {
    // A drawn box needs both values, as there is no detection to take a missing one from.
    if (b.source || !b.category || !b.frame) continue;
    structures::VeldariDetection drawn;
    drawn.confidence = 1.0f;
    out.detections.push_back(corrected(drawn, b));
    manual.push_back(true);
  }
  return out;
}

CheckedResults apply_checks(const std::vector<structures::VeldariImageDetections>& records,
                            const std::function<const PhotoCheck*(std::size_t)>& check_of,
                            float min_confidence) {
  CheckedResults out;
  out.records.reserve(records.size());
  out.marks.checked.assign(records.size(), false);
  out.marks.manual.resize(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    // For a failed record check_of is not called, so its `checked` flag stays false.
    const PhotoCheck* check = record.error ? nullptr : check_of(i);
    if (check) {
      out.records.push_back(apply_check(record, *check, out.marks.manual[i]));
      out.marks.checked[i] = true;
      continue;
    }
    out.records.push_back(exports::at_confidence(record, min_confidence));
    out.marks.manual[i].assign(out.records.back().detections.size(), false);
  }
  return out;
}

}  // namespace veldari::checks
