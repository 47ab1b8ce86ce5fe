// The checks of one review and their history: every step (one photo, or a whole sequence) can be
// undone and redone. Mutable on purpose: 100,000 photos are not copied on every key press; the
// screen redraws on `version`.
import type { PhotoCheck } from "./checks";

/** A photo's check before and after one step (undefined: unchecked). */
export interface CheckChange {
  index: number;
  before: PhotoCheck | undefined;
  after: PhotoCheck | undefined;
}

/** The new checks of the photos a call changed, for saving and for showing the photo. */
export type CheckUpdate = { index: number; check: PhotoCheck | undefined }[];

export class CheckBook {
  private readonly checks = new Map<number, PhotoCheck>();
  private done: CheckChange[][] = [];
  private undone: CheckChange[][] = [];
  /** Goes up on every change, so that a screen knows to draw again. */
  version = 0;

  /** The checks as saved before, without history. */
  constructor(saved: Iterable<[number, PhotoCheck]> = []) {
    for (const [index, check] of saved) this.checks.set(index, check);
  }

  get(index: number): PhotoCheck | undefined {
    return this.checks.get(index);
  }

  get size(): number {
    return this.checks.size;
  }

  canUndo(): boolean {
    return this.done.length > 0;
  }

  canRedo(): boolean {
    return this.undone.length > 0;
  }

  /** One step: the photos' new checks. Photos left as they were are not part of it. */
  apply(next: CheckUpdate): CheckUpdate {
    const step: CheckChange[] = [];
    for (const { index, check } of next) {
      const before = this.checks.get(index);
      if (before === check || (before && check && JSON.stringify(before) === JSON.stringify(check))) continue;
      step.push({ index, before, after: check });
    }
    if (step.length === 0) return [];
    this.done.push(step);
    this.undone = [];
    return this.set(step, "after");
  }

  undo(): CheckUpdate {
    const step = this.done.pop();
    if (!step) return [];
    this.undone.push(step);
    return this.set(step, "before");
  }

  redo(): CheckUpdate {
    const step = this.undone.pop();
    if (!step) return [];
    this.done.push(step);
    return this.set(step, "after");
  }

  private set(step: CheckChange[], side: "before" | "after"): CheckUpdate {
    const out: CheckUpdate = [];
    for (const change of step) {
      const check = change[side];
      if (check) this.checks.set(change.index, check);
      else this.checks.delete(change.index);
      out.push({ index: change.index, check });
    }
    this.version++;
    return out;
  }
}
