#pragma once
// What an export of checked results writes besides the records: whether each photo was checked
// on the review screen, and which of its detections were drawn by hand. The CSV and JSON files
// gain a `checked` column or field and a `manual` one only when an export is given these.

#include <vector>

namespace veldari::exports {

struct ReviewMarks {
  std::vector<bool> checked;              // by record
  std::vector<std::vector<bool>> manual;  // by record, one per detection
};

}  // namespace veldari::exports
