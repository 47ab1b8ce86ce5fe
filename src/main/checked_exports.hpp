#pragma once
// What an export writes of the results in hand: the detector's results as the run kept them,
// or the checked results (checks::apply_checks), and either from a stricter confidence up.

#include <optional>
#include <string>
#include <vector>

#include "checks/check.hpp"
#include "exports/review_marks.hpp"
#include "main/app_state.hpp"
#include "structures/structures.hpp"

namespace veldari::main {

// The checks of the results by record index (ReviewChecks::all).
using CheckList = std::vector<std::optional<checks::PhotoCheck>>;

struct ExportChoice {
  bool checked = false;                  // the checked results
  std::optional<double> min_confidence;  // only detections at or above it (unchecked photos)
};

// The records to write and, for checked results, the marks the CSV and JSON files gain. With
// the default choice the records are the run's as they are, and there are no marks.
struct ToExport {
  std::vector<structures::VeldariImageDetections> records;
  std::optional<exports::ReviewMarks> marks;
};
ToExport records_to_export(const App& app, const ExportChoice& choice, const CheckList& checks);

// The refusal of a confidence below the results' own threshold (nothing below it was kept), or
// none when `min_confidence` may be applied.
std::optional<std::string> confidence_refusal(double min_confidence, float threshold);

}  // namespace veldari::main
