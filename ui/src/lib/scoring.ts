/** The rules that turn the network's rows into detections (docs/scoring.md), as `process` names them. */
export type Scoring = "objectness" | "yolov5";

export const DEFAULT_SCORING: Scoring = "objectness";

/** The settings dialog's choices, in the order shown. */
export const SCORING_CHOICES: readonly { value: Scoring; label: string }[] = [
  { value: "objectness", label: "Objectness (default)" },
  { value: "yolov5", label: "YOLOv5 standard" },
];

/** The rule as the settings dialog names it. */
export function scoringLabel(scoring: Scoring): string {
  return SCORING_CHOICES.find((choice) => choice.value === scoring)?.label ?? scoring;
}
