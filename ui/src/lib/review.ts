// The review screen's data: the run's records as the host sends them, what each filter shows at
// a given confidence, and where a record's pictures come from. Free of React for unit tests.
import { readSpeciesLabels, readSpeciesNames, type SpeciesLabel } from "./species";

/** Category ids of the boxes: 1 animal, 2 human, 3 vehicle. */
export type CategoryId = 1 | 2 | 3;

export const categoryNames: Record<CategoryId, string> = { 1: "Animal", 2: "Human", 3: "Vehicle" };

/** The rectangle colours of the image export, so a reviewed photo looks like an exported one. */
export const categoryColours: Record<CategoryId, string> = { 1: "#ffffff", 2: "#ff0000", 3: "#0000ff" };

/**
 * The line drawn under each colour, wider, so a box shows on any picture: dark under the light
 * colour (white on snow or sky), light under the dark ones (blue or red at night).
 */
export const categoryOutlines: Record<CategoryId, string> = { 1: "#000000", 2: "#ffffff", 3: "#ffffff" };

export const categoryIds: readonly CategoryId[] = [1, 2, 3];

export interface ReviewBox {
  category: CategoryId;
  confidence: number;
  /** Fractions of the picture as shown (orientation applied). */
  x: number;
  y: number;
  width: number;
  height: number;
  /** An animal's species labels, most confident first (lib/species.ts); absent or empty without. */
  species?: SpeciesLabel[];
}

export interface ReviewRecord {
  index: number;
  path: string;
  failed: boolean;
  /** Why the photo could not be read, in plain words. */
  error: string | null;
  /** What a library said behind `error`, or what reading a photo that was read had to say. */
  detail: string | null;
  /** The picture's shown size in pixels; 0 for a failed record. */
  width: number;
  height: number;
  boxes: ReviewBox[];
}

export interface ReviewRun {
  confidenceThreshold: number;
  records: ReviewRecord[];
  /** The classifier's species names, by label index; empty when no classifier ran. */
  species: string[];
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const finite = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// A box is six numbers, and for an animal with species labels a seventh entry holding them.
function readBox(value: unknown, speciesNames: number): ReviewBox | null {
  if (!Array.isArray(value) || (value.length !== 6 && value.length !== 7)) return null;
  const category = value[0];
  if (category !== 1 && category !== 2 && category !== 3) return null;
  const box: ReviewBox = {
    category,
    confidence: finite(value[1]),
    x: finite(value[2]),
    y: finite(value[3]),
    width: finite(value[4]),
    height: finite(value[5]),
  };
  if (value.length === 7) box.species = readSpeciesLabels(value[6], speciesNames);
  return box;
}

/** Reads the answer of `review_records` (docs/bridge.md); records of the wrong shape are left out. */
export function readReviewRun(value: unknown): ReviewRun {
  const run: ReviewRun = { confidenceThreshold: 0, records: [], species: [] };
  if (!isRecord(value)) return run;
  run.confidenceThreshold = finite(value.confidenceThreshold);
  run.species = readSpeciesNames(value.species);
  const names = run.species.length;
  const records = Array.isArray(value.records) ? value.records : [];
  for (const r of records) {
    if (!isRecord(r) || typeof r.index !== "number" || typeof r.path !== "string") continue;
    const boxes = Array.isArray(r.boxes)
      ? r.boxes.map((b) => readBox(b, names)).filter((b): b is ReviewBox => b !== null)
      : [];
    run.records.push({
      index: r.index,
      path: r.path,
      failed: r.failed === true,
      error: typeof r.error === "string" ? r.error : null,
      detail: typeof r.detail === "string" ? r.detail : null,
      width: finite(r.width),
      height: finite(r.height),
      boxes,
    });
  }
  return run;
}

export type ReviewFilter = "all" | "animals" | "humans" | "vehicles" | "empty" | "failed";

export const reviewFilters: { id: ReviewFilter; label: string }[] = [
  { id: "all", label: "All" },
  { id: "animals", label: "Animals" },
  { id: "humans", label: "Humans" },
  { id: "vehicles", label: "Vehicles" },
  { id: "empty", label: "Empty" },
  { id: "failed", label: "Could not be read" },
];

/** The boxes at or above the slider's confidence. */
export function shownBoxes(record: ReviewRecord, minConfidence: number): ReviewBox[] {
  return record.boxes.filter((b) => b.confidence >= minConfidence);
}

const filterCategory: Partial<Record<ReviewFilter, CategoryId>> = { animals: 1, humans: 2, vehicles: 3 };

/**
 * Whether `filter` shows the record at the slider's confidence. A photo the run found empty is
 * "Empty"; one whose boxes all lie below the slider is hidden everywhere (it is neither empty as
 * found nor showing anything); one that could not be read is only under "Could not be read" and
 * "All".
 */
export function shows(record: ReviewRecord, filter: ReviewFilter, minConfidence: number): boolean {
  if (filter === "failed") return record.failed;
  if (filter === "empty") return !record.failed && record.boxes.length === 0;
  if (record.failed) return filter === "all";
  if (filter === "all") return record.boxes.length === 0 || record.boxes.some((b) => b.confidence >= minConfidence);
  const category = filterCategory[filter];
  return record.boxes.some((b) => b.category === category && b.confidence >= minConfidence);
}

/** How many records each filter shows at the slider's confidence, in one pass. */
export function filterCounts(records: ReviewRecord[], minConfidence: number): Record<ReviewFilter, number> {
  const counts: Record<ReviewFilter, number> = { all: 0, animals: 0, humans: 0, vehicles: 0, empty: 0, failed: 0 };
  for (const record of records) {
    if (record.failed) {
      counts.all++;
      counts.failed++;
      continue;
    }
    if (record.boxes.length === 0) {
      counts.all++;
      counts.empty++;
      continue;
    }
    let any = false;
    let animal = false;
    let human = false;
    let vehicle = false;
    for (const b of record.boxes) {
      if (b.confidence < minConfidence) continue;
      any = true;
      if (b.category === 1) animal = true;
      else if (b.category === 2) human = true;
      else vehicle = true;
    }
    if (any) counts.all++;
    if (animal) counts.animals++;
    if (human) counts.humans++;
    if (vehicle) counts.vehicles++;
  }
  return counts;
}

export function filterRecords(records: ReviewRecord[], filter: ReviewFilter, minConfidence: number): ReviewRecord[] {
  return records.filter((r) => shows(r, filter, minConfidence));
}

// Where the pictures come from: the shell's own scheme. A test host may serve them elsewhere.
declare global {
  interface Window {
    __veldariPictureBase?: string;
  }
}

function pictureBase(): string {
  return (typeof window === "undefined" ? undefined : window.__veldariPictureBase) ?? "veldari://";
}

/** The largest thumbnail side the host makes. */
export const THUMB_MAX_SIDE = 512;

/** A thumbnail whose long side covers `side` CSS pixels on this screen, in steps that cache well. */
export function thumbUrl(index: number, side: number, pixelRatio = 1): string {
  const wanted = Math.ceil(side * pixelRatio);
  const size = Math.min(THUMB_MAX_SIDE, wanted <= 256 ? 256 : 512);
  return `${pictureBase()}thumb/${index}?size=${size}`;
}

export function imageUrl(index: number): string {
  return `${pictureBase()}image/${index}`;
}

/** The rows of a grid that are in view (with `overscan` rows more on each side), inclusive. */
export function visibleRows(
  scrollTop: number,
  viewportHeight: number,
  rowHeight: number,
  rowCount: number,
  overscan = 1,
): { first: number; last: number } {
  if (rowCount <= 0 || rowHeight <= 0) return { first: 0, last: -1 };
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(rowCount - 1, Math.ceil((scrollTop + viewportHeight) / rowHeight) - 1 + overscan);
  return { first, last: Math.max(first - 1, last) };
}

/** Columns of `minTile` pixels (at least one) across `width`, with `gap` between them. */
export function gridColumns(width: number, minTile: number, gap: number): number {
  return Math.max(1, Math.floor((width + gap) / (minTile + gap)));
}

/** "Animal 93%" for a box's hover text. */
export function boxLabel(box: ReviewBox): string {
  return `${categoryNames[box.category]} ${Math.round(box.confidence * 100)}%`;
}
