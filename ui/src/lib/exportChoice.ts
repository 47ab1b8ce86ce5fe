// What the export screen sends besides the target: checked or detector results, and the
// confidence from which detections are taken.
import type { ExportChoice } from "../api";
import { readThreshold, THRESHOLD_RANGE } from "./threshold";

export type ResultsKind = "checked" | "detector";

/** Checked results when any photo is checked, else the detector's. */
export function defaultResults(checked: number): ResultsKind {
  return checked > 0 ? "checked" : "detector";
}

/**
 * Why `text` cannot be the exports' confidence for a run kept at `runThreshold`, or null. Below
 * the run's threshold there is nothing to take: the run did not keep those detections.
 */
export function exportConfidenceProblem(text: string, runThreshold: number): string | null {
  const value = readThreshold(text);
  if (value === null) return `Enter ${THRESHOLD_RANGE}.`;
  if (value < runThreshold) {
    return `The run kept no detections below its own threshold of ${runThreshold}: choose ${runThreshold} or more, or run the folder again with a lower threshold.`;
  }
  return null;
}

/** The arguments for one card: none at all for the detector's results at the run's threshold. */
export function exportChoice(results: ResultsKind, confidenceText: string | null): ExportChoice {
  const choice: ExportChoice = {};
  if (results === "checked") choice.results = "checked";
  const value = confidenceText === null ? null : readThreshold(confidenceText);
  if (value !== null) choice.minConfidence = value;
  return choice;
}
