// The species of a run's animal boxes, when a classifier ran: the labels as the host sends
// them, what the species filter shows and counts, and the text beside a box. Free of React for
// unit tests.
import type { ReviewBox, ReviewRecord } from "./review";

/** One label of an animal box: its index into the run's species names and its confidence. */
export interface SpeciesLabel {
  label: number;
  confidence: number;
}

/** The species filter: every photo, the photos with a label, or those with an animal that has none. */
export type SpeciesChoice = "all" | "unclassified" | number;

/** The species names of `review_records` (docs/bridge.md); none when no classifier ran. */
export function readSpeciesNames(value: unknown): string[] {
  return Array.isArray(value) && value.every((v) => typeof v === "string") ? value : [];
}

/** A box's labels, `[[label, confidence], ...]`, most confident first; entries of the wrong shape are left out. */
export function readSpeciesLabels(value: unknown, names: number): SpeciesLabel[] {
  if (!Array.isArray(value)) return [];
  const labels: SpeciesLabel[] = [];
  for (const entry of value) {
    if (!Array.isArray(entry) || entry.length !== 2) continue;
    const [label, confidence] = entry;
    if (!Number.isInteger(label) || label < 0 || label >= names) continue;
    if (typeof confidence !== "number" || !Number.isFinite(confidence)) continue;
    labels.push({ label, confidence });
  }
  return labels;
}

/** The box's most confident label, or null for a box without one. */
export function topSpecies(box: ReviewBox): SpeciesLabel | null {
  return box.species?.[0] ?? null;
}

function isChosen(box: ReviewBox, choice: SpeciesChoice): boolean {
  if (box.category !== 1) return false;
  const top = topSpecies(box);
  return choice === "unclassified" ? top === null : top?.label === choice;
}

/** Whether the species filter shows the record: one of its animal boxes at the slider's confidence has the chosen label. */
export function showsSpecies(record: ReviewRecord, choice: SpeciesChoice, minConfidence: number): boolean {
  if (choice === "all") return true;
  return record.boxes.some((b) => b.confidence >= minConfidence && isChosen(b, choice));
}

/** Photos per species at the slider's confidence (a photo counts once for each label it holds), and photos with an unlabelled animal. */
export function speciesCounts(
  records: ReviewRecord[],
  names: number,
  minConfidence: number,
): { byLabel: number[]; unclassified: number } {
  const byLabel = new Array<number>(names).fill(0);
  let unclassified = 0;
  for (const record of records) {
    const held = new Set<number>();
    let without = false;
    for (const b of record.boxes) {
      if (b.category !== 1 || b.confidence < minConfidence) continue;
      const top = topSpecies(b);
      if (top === null) without = true;
      else held.add(top.label);
    }
    for (const label of held) byLabel[label]++;
    if (without) unclassified++;
  }
  return { byLabel, unclassified };
}

/** "red deer 87%" for an animal box with a label, null otherwise. */
export function speciesText(names: string[], label: SpeciesLabel | null): string | null {
  if (label === null || label.label >= names.length) return null;
  return `${names[label.label]} ${Math.round(label.confidence * 100)}%`;
}
