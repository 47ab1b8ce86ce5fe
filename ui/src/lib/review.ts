// The review screen's data: the run's records as the host sends them, what each filter shows at
// a given confidence and state of checking, and where a record's pictures come from. Free of
// React for unit tests.
import { photoState, type PhotoCheck, type PhotoState } from "./checks";
import { parseCaptureTime } from "./sequences";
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

/** A check as the host kept it: the photo's index and the check's wire form (lib/checks.ts). */
export interface SavedCheckEntry {
  index: number;
  check: unknown;
}

export interface ReviewRun {
  confidenceThreshold: number;
  /** Where the slider starts (a batch file's recommended threshold); null: the run's threshold. */
  startConfidence: number | null;
  records: ReviewRecord[];
  /** The classifier's species names, by label index; empty when no classifier ran. */
  species: string[];
  /** The checks made in earlier reviews of the same results. */
  checks: SavedCheckEntry[];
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
  const run: ReviewRun = { confidenceThreshold: 0, startConfidence: null, records: [], species: [], checks: [] };
  if (!isRecord(value)) return run;
  run.confidenceThreshold = finite(value.confidenceThreshold);
  if (typeof value.startConfidence === "number" && Number.isFinite(value.startConfidence)) {
    run.startConfidence = value.startConfidence;
  }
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
  const checks = Array.isArray(value.checks) ? value.checks : [];
  for (const c of checks) {
    if (isRecord(c) && typeof c.index === "number") run.checks.push({ index: c.index, check: c.check });
  }
  return run;
}

/** The photos' details by position in the records: capture time in seconds, and size as shown. */
export interface PhotoDetails {
  times: (number | null)[];
  sizes: ({ width: number; height: number } | null)[];
}

/** Reads the answer of `photo_details` for `records`; what is missing or of the wrong shape is null. */
export function readPhotoDetails(records: ReviewRecord[], value: unknown): PhotoDetails {
  const list = (key: string): unknown[] => (isRecord(value) && Array.isArray(value[key]) ? (value[key] as unknown[]) : []);
  const times = list("times");
  const sizes = list("sizes");
  const size = (v: unknown) =>
    Array.isArray(v) && v.length === 2 && v.every((n) => typeof n === "number" && Number.isFinite(n) && n > 0)
      ? { width: v[0] as number, height: v[1] as number }
      : null;
  return {
    times: records.map((r) => parseCaptureTime(times[r.index])),
    sizes: records.map((r) => size(sizes[r.index])),
  };
}

/** `records` with the sizes of `details` where a record has none (a batch file need not give them). */
export function withSizes(records: ReviewRecord[], details: PhotoDetails): ReviewRecord[] {
  if (!details.sizes.some((s, p) => s !== null && !records[p].failed && records[p].width <= 0)) return records;
  return records.map((r, p) => {
    const s = details.sizes[p];
    return s && !r.failed && r.width <= 0 ? { ...r, width: s.width, height: s.height } : r;
  });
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

/** Which photos by what was done with them; "any" leaves none out. */
export type StateFilter = "any" | PhotoState;

export const stateFilters: { id: StateFilter; label: string }[] = [
  { id: "any", label: "Any" },
  { id: "unchecked", label: "Unchecked" },
  { id: "checked", label: "Checked" },
  { id: "changed", label: "Changed" },
];

/** The boxes at or above the slider's confidence. */
export function shownBoxes(record: ReviewRecord, minConfidence: number): ReviewBox[] {
  return record.boxes.filter((b) => b.confidence >= minConfidence);
}

/** A photo's check by its record's index (undefined: unchecked). */
export type CheckLookup = (index: number) => PhotoCheck | undefined;

const noChecks: CheckLookup = () => undefined;

// What a photo is in the filters' terms: bits of the categories it is left with, or EMPTY, or
// FAILED.
const ANIMAL = 1;
const HUMAN = 2;
const VEHICLE = 4;
const EMPTY = 8;
const FAILED = 16;
const filterBits: Record<ReviewFilter, number> = {
  all: ANIMAL | HUMAN | VEHICLE | EMPTY | FAILED,
  animals: ANIMAL,
  humans: HUMAN,
  vehicles: VEHICLE,
  empty: EMPTY,
  failed: FAILED,
};

const categoryBits: Record<CategoryId, number> = { 1: ANIMAL, 2: HUMAN, 3: VEHICLE };

// The rule of keptBoxes without making a list: this runs over every record on every check.
function kindOf(record: ReviewRecord, check: PhotoCheck | undefined, minConfidence: number): number {
  if (record.failed) return FAILED;
  let bits = 0;
  if (check) {
    for (const b of check.boxes) if (!b.rejected) bits |= categoryBits[b.category];
  } else {
    for (const b of record.boxes) if (b.confidence >= minConfidence) bits |= categoryBits[b.category];
  }
  return bits === 0 ? EMPTY : bits;
}

/**
 * Whether `filter` and `state` show the record at the slider's confidence. A photo is what it
 * is left with: a checked one what its check kept, an unchecked one the detector's boxes at or
 * above the slider, so a photo whose boxes all lie below it is "Empty". One that could not be
 * read is only under "Could not be read" and "All", and in no state but "any": it is never checked.
 */
export function shows(
  record: ReviewRecord,
  filter: ReviewFilter,
  minConfidence: number,
  check?: PhotoCheck,
  state: StateFilter = "any",
): boolean {
  if (state !== "any" && (record.failed || photoState(record, check) !== state)) return false;
  return (kindOf(record, check, minConfidence) & filterBits[filter]) !== 0;
}

export interface FilterCounts {
  /** Photos under each filter, of those the chosen state shows. */
  what: Record<ReviewFilter, number>;
  /** Photos in each state, of those the chosen filter shows. */
  state: Record<StateFilter, number>;
}

/** How many records each filter and each state shows at the slider's confidence, in one pass. */
export function filterCounts(
  records: ReviewRecord[],
  minConfidence: number,
  checks: CheckLookup = noChecks,
  filter: ReviewFilter = "all",
  state: StateFilter = "any",
): FilterCounts {
  const what: Record<ReviewFilter, number> = { all: 0, animals: 0, humans: 0, vehicles: 0, empty: 0, failed: 0 };
  const states: Record<StateFilter, number> = { any: 0, unchecked: 0, checked: 0, changed: 0 };
  for (const record of records) {
    const check = checks(record.index);
    const kind = kindOf(record, check, minConfidence);
    // A photo that could not be read is never checked: it has no state to count.
    const photo = record.failed ? null : photoState(record, check);
    if (state === "any" || photo === state) {
      what.all++;
      if (kind & ANIMAL) what.animals++;
      if (kind & HUMAN) what.humans++;
      if (kind & VEHICLE) what.vehicles++;
      if (kind & EMPTY) what.empty++;
      if (kind & FAILED) what.failed++;
    }
    if (kind & filterBits[filter]) {
      states.any++;
      if (photo) states[photo]++;
    }
  }
  return { what, state: states };
}

export function filterRecords(
  records: ReviewRecord[],
  filter: ReviewFilter,
  minConfidence: number,
  checks: CheckLookup = noChecks,
  state: StateFilter = "any",
): ReviewRecord[] {
  return records.filter((r) => shows(r, filter, minConfidence, checks(r.index), state));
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

/**
 * Where each row of the grid starts among `count` tiles of `columns` a row. Given each tile's
 * group (its sequence), a group starts a row of its own.
 */
export function gridRows(count: number, columns: number, groups?: ArrayLike<number> | null): Int32Array {
  if (!groups) {
    const rows = new Int32Array(Math.ceil(count / columns));
    for (let r = 0; r < rows.length; r++) rows[r] = r * columns;
    return rows;
  }
  const starts: number[] = [];
  let inRow = 0;
  for (let p = 0; p < count; p++) {
    if (p === 0 || inRow === columns || groups[p] !== groups[p - 1]) {
      starts.push(p);
      inRow = 0;
    }
    inRow++;
  }
  return Int32Array.from(starts);
}

/** The row of `rows` (from gridRows) that holds tile `position`. */
export function rowOf(rows: Int32Array, position: number): number {
  let lo = 0;
  let hi = rows.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (rows[mid] <= position) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** Columns of `minTile` pixels (at least one) across `width`, with `gap` between them. */
export function gridColumns(width: number, minTile: number, gap: number): number {
  return Math.max(1, Math.floor((width + gap) / (minTile + gap)));
}

/** "Animal 93%" for a box's hover text. */
export function boxLabel(box: ReviewBox): string {
  return `${categoryNames[box.category]} ${Math.round(box.confidence * 100)}%`;
}
