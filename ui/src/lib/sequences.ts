// Sequences and the orders of the review grid. A sequence is the photos of one folder (one
// camera) taken within `gap` seconds of the one before: what a trap shoots for one trigger or one
// visit. Photos without a capture time are each a sequence of their own.
import type { ReviewRecord } from "./review";

/** The EXIF form "YYYY:MM:DD HH:MM:SS" as seconds on a clock without zones; null for other text. */
export function parseCaptureTime(text: unknown): number | null {
  if (typeof text !== "string") return null;
  const m = /^(\d{4}):(\d{2}):(\d{2}) (\d{2}):(\d{2}):(\d{2})$/.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1).map(Number);
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return null;
  return Date.UTC(year, month - 1, day, hour, minute, second) / 1000;
}

/** The folder part of a record's path ("" for a photo at the top). */
export function folderOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

export function fileNameOf(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? path : path.slice(cut + 1);
}

/** Each record's sequence, by its position in `records`, and each sequence's positions in time order. */
export interface Sequences {
  of: Int32Array;
  members: number[][];
}

/** `times[position]` is the capture time of `records[position]` in seconds, or null. */
export function findSequences(records: ReviewRecord[], times: (number | null)[], gap: number): Sequences {
  const byFolder = new Map<string, number[]>();
  const members: number[][] = [];
  for (let p = 0; p < records.length; p++) {
    if (times[p] === null || times[p] === undefined) {
      members.push([p]);
      continue;
    }
    const folder = folderOf(records[p].path);
    const list = byFolder.get(folder);
    if (list) list.push(p);
    else byFolder.set(folder, [p]);
  }
  for (const list of byFolder.values()) {
    list.sort((a, b) => (times[a] as number) - (times[b] as number) || byPath(records, a, b));
    let current = [list[0]];
    for (let k = 1; k < list.length; k++) {
      if ((times[list[k]] as number) - (times[list[k - 1]] as number) <= gap) current.push(list[k]);
      else {
        members.push(current);
        current = [list[k]];
      }
    }
    members.push(current);
  }
  const of = new Int32Array(records.length);
  members.forEach((list, s) => list.forEach((p) => (of[p] = s)));
  return { of, members };
}

export type ReviewOrder = "time" | "name" | "confidence";

export const reviewOrders: { id: ReviewOrder; label: string }[] = [
  { id: "time", label: "Capture time" },
  { id: "name", label: "Name" },
  { id: "confidence", label: "Highest confidence" },
];

function byPath(records: ReviewRecord[], a: number, b: number): number {
  const pa = records[a].path;
  const pb = records[b].path;
  return pa < pb ? -1 : pa > pb ? 1 : records[a].index - records[b].index;
}

function highest(record: ReviewRecord): number {
  let best = -1;
  for (const b of record.boxes) if (b.confidence > best) best = b.confidence;
  return best;
}

/**
 * The positions of `records` in `order`: by capture time (those without one last), by path, or
 * by the detector's highest confidence (photos without boxes last). Ties go by path. The order
 * reads only what the detector found, so checking photos never moves them.
 */
export function orderPositions(records: ReviewRecord[], times: (number | null)[], order: ReviewOrder): number[] {
  const positions = records.map((_, p) => p);
  if (order === "name") return positions.sort((a, b) => byPath(records, a, b));
  if (order === "time") {
    return positions.sort((a, b) => {
      const ta = times[a] ?? null;
      const tb = times[b] ?? null;
      if (ta !== tb) {
        if (ta === null) return 1;
        if (tb === null) return -1;
        return ta - tb;
      }
      return byPath(records, a, b);
    });
  }
  const best = records.map(highest);
  return positions.sort((a, b) => best[b] - best[a] || byPath(records, a, b));
}

/**
 * `ordered` with each sequence's photos together, in time order: the sequences come in the order
 * of their first photo in `ordered`.
 */
export function groupBySequence(ordered: number[], sequences: Sequences): number[] {
  const seen = new Uint8Array(sequences.members.length);
  const out: number[] = [];
  for (const p of ordered) {
    const s = sequences.of[p];
    if (seen[s]) continue;
    seen[s] = 1;
    for (const member of sequences.members[s]) out.push(member);
  }
  return out;
}
