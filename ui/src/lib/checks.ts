// What a user made of a photo in the review screen: each of the detector's boxes confirmed or
// rejected, perhaps with another category or a moved frame, and boxes drawn by hand. Pure
// functions over immutable values, free of React for unit tests; the wire form is the one the
// host keeps in its checks journal (docs/bridge.md, docs/long_runs.md).
import type { CategoryId, ReviewBox, ReviewRecord } from "./review";

export interface CheckedBox extends ReviewBox {
  /** The box's position among the record's boxes; null for a box drawn by hand (confidence 1). */
  source: number | null;
  rejected: boolean;
}

/** A checked photo: every detector box of its record, in order, then the drawn ones. */
export interface PhotoCheck {
  boxes: CheckedBox[];
}

export type PhotoState = "unchecked" | "checked" | "changed";

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Fractions are kept to four decimals, as the host sends them: what is shown is what is saved. */
export function round4(value: number): number {
  return Math.round(value * 1e4) / 1e4;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

/** `rect` inside the picture, rounded; null when nothing of it is left. */
export function fitRect(rect: Rect): Rect | null {
  const x0 = clamp01(Math.min(rect.x, rect.x + rect.width));
  const y0 = clamp01(Math.min(rect.y, rect.y + rect.height));
  const x1 = clamp01(Math.max(rect.x, rect.x + rect.width));
  const y1 = clamp01(Math.max(rect.y, rect.y + rect.height));
  const out = { x: round4(x0), y: round4(y0), width: round4(x1 - x0), height: round4(y1 - y0) };
  return out.width > 0 && out.height > 0 ? out : null;
}

/**
 * The check a first action starts from: what was on screen is taken as right. Boxes at or above
 * the slider are confirmed, those below it rejected, so a photo shown as empty is checked empty.
 */
export function startCheck(record: ReviewRecord, minConfidence: number): PhotoCheck {
  return {
    boxes: record.boxes.map((b, i) => ({ ...b, source: i, rejected: b.confidence < minConfidence })),
  };
}

/** The boxes of a photo as the large view lists them (its check's, or as a first action would start). */
export function boxesOf(record: ReviewRecord, check: PhotoCheck | undefined, minConfidence: number): CheckedBox[] {
  return (check ?? startCheck(record, minConfidence)).boxes;
}

/** The boxes a photo is left with: its check's kept ones, or the detector's at the slider. */
export function keptBoxes(record: ReviewRecord, check: PhotoCheck | undefined, minConfidence: number): ReviewBox[] {
  if (check) return check.boxes.filter((b) => !b.rejected);
  return record.boxes.filter((b) => b.confidence >= minConfidence);
}

function sameFrame(a: Rect, b: Rect): boolean {
  return a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
}

/** Whether `box` says anything other than the detector's box it stands for. */
function differs(record: ReviewRecord, box: CheckedBox): boolean {
  if (box.source === null || box.rejected) return true;
  const original = record.boxes[box.source];
  return !original || original.category !== box.category || !sameFrame(original, box);
}

export function photoState(record: ReviewRecord, check: PhotoCheck | undefined): PhotoState {
  if (!check) return "unchecked";
  return check.boxes.some((b) => differs(record, b)) ? "changed" : "checked";
}

// --- the actions; each gives the photo's new check from its old one (undefined: unchecked) ----

type Action = (record: ReviewRecord, check: PhotoCheck | undefined, minConfidence: number) => PhotoCheck;

function editBox(index: number, edit: (box: CheckedBox) => CheckedBox | null): Action {
  return (record, check, minConfidence) => {
    const boxes = boxesOf(record, check, minConfidence);
    if (index < 0 || index >= boxes.length) return check ?? startCheck(record, minConfidence);
    const next: CheckedBox[] = [];
    boxes.forEach((b, i) => {
      const edited = i === index ? edit(b) : b;
      if (edited) next.push(edited);
    });
    return { boxes: next };
  };
}

/** Confirms every box still standing: a checked photo keeps its check, an unchecked one starts one. */
export const confirmPhoto: Action = (record, check, minConfidence) => check ?? startCheck(record, minConfidence);

/** Nothing on the photo: every detector box rejected, the drawn ones gone. */
export const markEmpty: Action = (record) => ({
  boxes: record.boxes.map((b, i) => ({ ...b, source: i, rejected: true })),
});

export const confirmBox = (index: number): Action => editBox(index, (b) => ({ ...b, rejected: false }));

export const rejectBox = (index: number): Action => editBox(index, (b) => ({ ...b, rejected: true }));

/** A drawn box goes; a detector's box cannot, and is rejected instead. */
export const deleteBox = (index: number): Action =>
  editBox(index, (b) => (b.source === null ? null : { ...b, rejected: true }));

/** Another category; the box counts as confirmed. */
export const setCategory = (index: number, category: CategoryId): Action =>
  editBox(index, (b) => ({ ...b, category, rejected: false }));

/** A moved or resized frame; the box counts as confirmed. */
export const setFrame = (index: number, rect: Rect): Action => {
  const fitted = fitRect(rect);
  return editBox(index, (b) => (fitted ? { ...b, ...fitted, rejected: false } : b));
};

export const drawBox = (rect: Rect, category: CategoryId): Action => (record, check, minConfidence) => {
  const boxes = boxesOf(record, check, minConfidence);
  const fitted = fitRect(rect);
  if (!fitted) return check ?? startCheck(record, minConfidence);
  return { boxes: [...boxes, { ...fitted, category, confidence: 1, source: null, rejected: false }] };
};

// --- the wire form ----------------------------------------------------------------------------

/** A box of a check as sent: only what differs from the detector's box `source` stands for. */
export interface WireCheckBox {
  source?: number;
  rejected?: true;
  category?: CategoryId;
  bbox?: [number, number, number, number];
}

/** A check as sent and journalled: `empty` for a photo with nothing on it, else its changes. */
export interface WireCheck {
  empty?: true;
  boxes?: WireCheckBox[];
}

const bbox = (r: Rect): [number, number, number, number] => [r.x, r.y, r.width, r.height];

/**
 * The smallest form of `check`: detector boxes confirmed as they were are not listed, and a photo
 * whose every detector box is rejected with none drawn is `{ empty: true }`.
 */
export function toWire(record: ReviewRecord, check: PhotoCheck): WireCheck {
  if (record.boxes.length > 0 && check.boxes.every((b) => b.source !== null && b.rejected)) return { empty: true };
  if (record.boxes.length === 0 && check.boxes.length === 0) return { empty: true };
  const boxes: WireCheckBox[] = [];
  for (const b of check.boxes) {
    if (b.source === null) {
      boxes.push({ category: b.category, bbox: bbox(b) });
      continue;
    }
    const original = record.boxes[b.source];
    const wire: WireCheckBox = { source: b.source };
    if (b.rejected) wire.rejected = true;
    if (original && b.category !== original.category) wire.category = b.category;
    if (original && !sameFrame(original, b)) wire.bbox = bbox(b);
    if (Object.keys(wire).length > 1) boxes.push(wire);
  }
  return { boxes };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readCategory(value: unknown): CategoryId | null {
  return value === 1 || value === 2 || value === 3 ? value : null;
}

function readBbox(value: unknown): Rect | null {
  if (!Array.isArray(value) || value.length !== 4 || !value.every((v) => typeof v === "number" && Number.isFinite(v))) {
    return null;
  }
  return fitRect({ x: value[0], y: value[1], width: value[2], height: value[3] });
}

/**
 * The check that `value` (the wire form) makes of `record`; null when it is not a check of this
 * record (a source it does not have, a category or frame that is no such thing).
 */
export function fromWire(record: ReviewRecord, value: unknown): PhotoCheck | null {
  if (!isRecord(value)) return null;
  if (value.empty === true) return markEmpty(record, undefined, 0);
  if (!Array.isArray(value.boxes)) return null;
  const boxes: CheckedBox[] = record.boxes.map((b, i) => ({ ...b, source: i, rejected: false }));
  const drawn: CheckedBox[] = [];
  for (const w of value.boxes) {
    if (!isRecord(w)) return null;
    const category = w.category === undefined ? undefined : readCategory(w.category);
    const frame = w.bbox === undefined ? undefined : readBbox(w.bbox);
    if (category === null || frame === null) return null;
    if (w.source === undefined) {
      if (!category || !frame) return null;
      drawn.push({ ...frame, category, confidence: 1, source: null, rejected: false });
      continue;
    }
    const at = w.source;
    if (typeof at !== "number" || !Number.isInteger(at) || at < 0 || at >= boxes.length) return null;
    boxes[at] = { ...boxes[at], ...(frame ?? {}), category: category ?? boxes[at].category, rejected: w.rejected === true };
  }
  return { boxes: [...boxes, ...drawn] };
}
