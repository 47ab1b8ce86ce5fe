/*
 * Picks the records an export writes, either a copy of the run's own or the outcome of the checks
 * and a minimum confidence, and words the refusal of a minimum below the run's threshold. The two
 * are independent: records_to_export does not compare the minimum with the threshold, so a caller
 * that wants the refusal asks confidence_refusal as well.
 */
#include "main/checked_exports.hpp"

#include <sstream>

#include "checks/apply.hpp"
#include "main/threshold.hpp"

namespace veldari::main {

ToExport records_to_export(const App& app, const ExportChoice& choice, const CheckList& checks) {
  if (!choice.checked && !choice.min_confidence) return {app.results, std::nullopt};
  const float min =
      choice.min_confidence ? static_cast<float>(*choice.min_confidence) : app.confidence_threshold;
  auto applied = checks::apply_checks(
      app.results,
      [&](std::size_t i) -> const checks::PhotoCheck* {
        // The list may be shorter than the results, so the index is tested before it is used. Null
        // stands for a photo without a check, and for every photo when only a confidence was
        // chosen.
        return choice.checked && i < checks.size() && checks[i] ? &*checks[i] : nullptr;
      },
      min);
  ToExport out{std::move(applied.records), std::nullopt};
  if (choice.checked) out.marks = std::move(applied.marks);
  return out;
}

std::optional<std::string> confidence_refusal(double min_confidence, float threshold) {
  // The page sends the slider's value, which starts at the threshold as it was given to it.
  if (min_confidence >= threshold_for_page(threshold)) return std::nullopt;
  std::ostringstream shown;
  shown << threshold_for_page(threshold);
  const std::string t = shown.str();
  return "The run kept no detections below its own threshold of " + t + ": choose " + t +
         " or more, or run the folder again with a lower threshold.";
}

}  // namespace veldari::main
