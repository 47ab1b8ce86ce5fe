import { describe, expect, it } from "vitest";
import {
  confirmBox,
  confirmPhoto,
  deleteBox,
  drawBox,
  fitRect,
  fromWire,
  keptBoxes,
  markEmpty,
  photoState,
  rejectBox,
  setCategory,
  setFrame,
  startCheck,
  toWire,
  type PhotoCheck,
} from "../../src/lib/checks";
import { CheckBook } from "../../src/lib/checkBook";
import { CheckSaver, type SavedCheck } from "../../src/lib/checkSaver";
import type { ReviewRecord } from "../../src/lib/review";

// A sure animal and an unsure human at the run's threshold of 0.1.
const record: ReviewRecord = {
  index: 7,
  path: "cam1/IMG_0007.JPG",
  failed: false,
  error: null,
  detail: null,
  width: 400,
  height: 300,
  boxes: [
    { category: 1, confidence: 0.9, x: 0.1, y: 0.2, width: 0.3, height: 0.4 },
    { category: 2, confidence: 0.3, x: 0.5, y: 0.5, width: 0.2, height: 0.2 },
  ],
};
const empty: ReviewRecord = { ...record, index: 8, boxes: [] };

// What each box of a check is, in short: category, + kept / - rejected, d for drawn.
const summary = (check: PhotoCheck) =>
  check.boxes.map((b) => `${b.category}${b.rejected ? "-" : "+"}${b.source === null ? "d" : ""}`).join(" ");

describe("checking a photo", () => {
  it("takes what was on screen as right, and each action from there", () => {
    const drawn = drawBox({ x: 0.6, y: 0.1, width: -0.2, height: 0.2 }, 3);
    const cases: { name: string; min: number; steps: ((r: ReviewRecord, c: PhotoCheck | undefined, m: number) => PhotoCheck)[]; boxes: string; state: string }[] = [
      { name: "confirmed at the run's threshold", min: 0.1, steps: [confirmPhoto], boxes: "1+ 2+", state: "checked" },
      { name: "confirmed above the unsure box", min: 0.5, steps: [confirmPhoto], boxes: "1+ 2-", state: "changed" },
      { name: "the box below the slider confirmed by hand", min: 0.5, steps: [confirmBox(1)], boxes: "1+ 2+", state: "checked" },
      { name: "marked empty", min: 0.1, steps: [markEmpty], boxes: "1- 2-", state: "changed" },
      { name: "one box rejected", min: 0.1, steps: [rejectBox(0)], boxes: "1- 2+", state: "changed" },
      { name: "rejected, then confirmed again", min: 0.1, steps: [rejectBox(0), confirmBox(0)], boxes: "1+ 2+", state: "checked" },
      { name: "a detector's box deleted is rejected", min: 0.1, steps: [deleteBox(1)], boxes: "1+ 2-", state: "changed" },
      { name: "another category", min: 0.1, steps: [setCategory(1, 3)], boxes: "1+ 3+", state: "changed" },
      { name: "back to its own category", min: 0.1, steps: [setCategory(1, 3), setCategory(1, 2)], boxes: "1+ 2+", state: "checked" },
      { name: "a rejected box given a category is kept", min: 0.1, steps: [rejectBox(0), setCategory(0, 1)], boxes: "1+ 2+", state: "checked" },
      { name: "a box drawn", min: 0.1, steps: [drawn], boxes: "1+ 2+ 3+d", state: "changed" },
      { name: "a drawn box deleted goes", min: 0.1, steps: [drawn, deleteBox(2)], boxes: "1+ 2+", state: "checked" },
      { name: "empty takes the drawn boxes with it", min: 0.1, steps: [drawn, markEmpty], boxes: "1- 2-", state: "changed" },
      { name: "a box that is not there changes nothing", min: 0.1, steps: [rejectBox(5)], boxes: "1+ 2+", state: "checked" },
      { name: "confirming a checked photo keeps its check", min: 0.1, steps: [rejectBox(0), confirmPhoto], boxes: "1- 2+", state: "changed" },
    ];
    for (const { name, min, steps, boxes, state } of cases) {
      let check: PhotoCheck | undefined;
      for (const step of steps) check = step(record, check, min);
      expect(summary(check!), name).toBe(boxes);
      expect(photoState(record, check), name).toBe(state);
    }
    expect(photoState(record, undefined)).toBe("unchecked");
  });

  it("moves and draws frames inside the picture, four decimals, and keeps a drawn box at confidence 1", () => {
    const moved = setFrame(0, { x: 0.123456, y: 0.9, width: 0.3, height: 0.3 })(record, undefined, 0.1);
    expect(moved.boxes[0]).toMatchObject({ x: 0.1235, y: 0.9, width: 0.3, height: 0.1, rejected: false, confidence: 0.9 });
    expect(photoState(record, moved)).toBe("changed");
    // Dragged up and to the left: the same box.
    expect(fitRect({ x: 0.5, y: 0.5, width: -0.25, height: -0.5 })).toEqual({ x: 0.25, y: 0, width: 0.25, height: 0.5 });
    expect(fitRect({ x: 1.2, y: 0.5, width: 0.2, height: 0.2 })).toBeNull();
    const drawn = drawBox({ x: 0.2, y: 0.2, width: 0.1, height: 0.1 }, 2)(empty, undefined, 0.1);
    expect(drawn.boxes).toEqual([{ category: 2, confidence: 1, x: 0.2, y: 0.2, width: 0.1, height: 0.1, source: null, rejected: false }]);
    // A frame of nothing is not drawn.
    expect(drawBox({ x: 0.2, y: 0.2, width: 0, height: 0.1 }, 2)(empty, undefined, 0.1).boxes).toEqual([]);
  });

  it("leaves a checked photo with its kept boxes and an unchecked one with those at the slider", () => {
    expect(keptBoxes(record, undefined, 0.5).map((b) => b.category)).toEqual([1]);
    expect(keptBoxes(record, confirmBox(1)(record, undefined, 0.5), 0.95).map((b) => b.category)).toEqual([1, 2]);
    expect(keptBoxes(record, startCheck(record, 0.1), 0.1)).toHaveLength(2);
  });
});

describe("the wire form of a check", () => {
  it("lists only what differs from the detector and reads back to the same check", () => {
    const cases: { name: string; check: PhotoCheck; wire: unknown }[] = [
      { name: "confirmed", check: confirmPhoto(record, undefined, 0.1), wire: { boxes: [] } },
      { name: "empty", check: markEmpty(record, undefined, 0.1), wire: { empty: true } },
      { name: "confirmed photo without boxes", check: confirmPhoto(empty, undefined, 0.1), wire: { empty: true } },
      { name: "one rejected", check: rejectBox(1)(record, undefined, 0.1), wire: { boxes: [{ source: 1, rejected: true }] } },
      {
        name: "category and frame",
        check: setFrame(0, { x: 0, y: 0, width: 0.5, height: 0.5 })(record, setCategory(0, 2)(record, undefined, 0.1), 0.1),
        wire: { boxes: [{ source: 0, category: 2, bbox: [0, 0, 0.5, 0.5] }] },
      },
      {
        name: "drawn",
        check: drawBox({ x: 0.1, y: 0.1, width: 0.2, height: 0.2 }, 3)(record, undefined, 0.1),
        wire: { boxes: [{ category: 3, bbox: [0.1, 0.1, 0.2, 0.2] }] },
      },
    ];
    for (const { name, check, wire } of cases) {
      const r = name.includes("without boxes") ? empty : record;
      expect(toWire(r, check), name).toEqual(wire);
      expect(fromWire(r, JSON.parse(JSON.stringify(wire))), name).toEqual(check);
    }
  });

  it("refuses what is not a check of the record", () => {
    const refused = [
      null,
      "empty",
      {},
      { boxes: [{ source: 2 }] }, //                     a box the record does not have
      { boxes: [{ source: -1 }] },
      { boxes: [{ source: 0.5 }] },
      { boxes: [{ source: 0, category: 4 }] },
      { boxes: [{ source: 0, bbox: [0, 0, 1] }] },
      { boxes: [{ source: 0, bbox: [2, 2, 1, 1] }] }, // nothing of it inside the picture
      { boxes: [{ category: 1 }] }, //                   a drawn box without a frame
      { boxes: [{ bbox: [0, 0, 0.5, 0.5] }] }, //        nor a category
      { boxes: ["x"] },
    ];
    for (const wire of refused) expect(fromWire(record, wire), JSON.stringify(wire)).toBeNull();
  });
});

describe("the history of checks", () => {
  it("undoes and redoes whole steps, forgets the redo on a new step, and skips steps that change nothing", () => {
    const book = new CheckBook();
    const a = confirmPhoto(record, undefined, 0.1);
    const b = markEmpty(record, undefined, 0.1);
    expect(book.apply([{ index: 7, check: a }, { index: 8, check: a }])).toHaveLength(2);
    expect(book.apply([{ index: 7, check: b }])).toEqual([{ index: 7, check: b }]);
    // The same check again (an equal copy too) is no step.
    expect(book.apply([{ index: 7, check: structuredClone(b) }])).toEqual([]);
    expect(book.size).toBe(2);

    expect(book.undo()).toEqual([{ index: 7, check: a }]);
    expect(book.undo()).toEqual([
      { index: 7, check: undefined },
      { index: 8, check: undefined },
    ]);
    expect(book.size).toBe(0);
    expect(book.canUndo()).toBe(false);
    expect(book.undo()).toEqual([]);
    expect(book.redo()).toHaveLength(2);
    expect(book.get(8)).toBe(a);
    book.apply([{ index: 8, check: b }]);
    expect(book.canRedo()).toBe(false);
    expect(book.redo()).toEqual([]);
    // Checks restored from an earlier review are there but cannot be undone.
    const restored = new CheckBook([[3, a]]);
    expect(restored.get(3)).toBe(a);
    expect(restored.canUndo()).toBe(false);
  });
});

describe("saving checks", () => {
  it("sends one call at a time, each photo's latest check, and keeps refused ones for the next call", async () => {
    const calls: { checks: SavedCheck[]; settle: (ok: boolean) => void }[] = [];
    const errors: unknown[] = [];
    const saver = new CheckSaver(
      (checks) => new Promise((ok, fail) => calls.push({ checks, settle: (yes) => (yes ? ok(null) : fail("disk full")) })),
      (reason) => errors.push(reason),
      () => undefined,
      60_000,
    );
    saver.save([{ index: 1, check: { empty: true } }]);
    saver.save([{ index: 2, check: { boxes: [] } }]);
    saver.save([{ index: 2, check: null }]);
    expect(calls.map((c) => c.checks)).toEqual([[{ index: 1, check: { empty: true } }]]);
    calls[0].settle(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(calls[1]?.checks).toEqual([{ index: 2, check: null }]);

    saver.save([{ index: 3, check: { boxes: [] } }]);
    calls[1].settle(false);
    await new Promise((done) => setTimeout(done, 0));
    expect(errors).toEqual(["disk full"]);
    // After a failure nothing goes until the next save (or the retry), which takes the refused checks along.
    expect(calls).toHaveLength(2);
    saver.save([{ index: 2, check: { empty: true } }]);
    expect(calls[2].checks).toEqual([
      { index: 3, check: { boxes: [] } },
      { index: 2, check: { empty: true } },
    ]);
    calls[2].settle(true);
    await saver.flushed();
  });

  it("tries a refused save again on its own after a while", async () => {
    let refuse = true;
    const sent: SavedCheck[][] = [];
    const saver = new CheckSaver(
      (checks) => {
        sent.push(checks);
        return refuse ? Promise.reject("busy") : Promise.resolve(null);
      },
      () => (refuse = false),
      () => undefined,
      5,
    );
    saver.save([{ index: 4, check: { boxes: [] } }]);
    await expect.poll(() => sent.length).toBe(2);
    expect(sent[1]).toEqual([{ index: 4, check: { boxes: [] } }]);
    await saver.flushed();
  });
});
