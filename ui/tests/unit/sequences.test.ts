import { describe, expect, it } from "vitest";
import type { ReviewRecord } from "../../src/lib/review";
import { actionFor, type KeyPress } from "../../src/lib/reviewKeys";
import { findSequences, groupBySequence, orderPositions, parseCaptureTime } from "../../src/lib/sequences";

function record(index: number, path: string, confidences: number[] = []): ReviewRecord {
  return {
    index,
    path,
    failed: false,
    error: null,
    detail: null,
    width: 40,
    height: 30,
    boxes: confidences.map((confidence) => ({ category: 1, confidence, x: 0, y: 0, width: 0.1, height: 0.1 })),
  };
}

describe("capture times", () => {
  it("read the EXIF form and nothing else", () => {
    expect(parseCaptureTime("2024:05:01 06:12:33")! - parseCaptureTime("2024:05:01 06:11:33")!).toBe(60);
    expect(parseCaptureTime("2024:03:01 00:00:00")! - parseCaptureTime("2024:02:28 23:59:59")!).toBe(86_401);
    for (const text of ["    :  :     :  :  ", "2024-05-01 06:12:33", "2024:13:01 06:12:33", "2024:05:01 24:00:00", "", null, 5]) {
      expect(parseCaptureTime(text), String(text)).toBeNull();
    }
  });
});

// Two cameras; a name with a folder of its own; one photo without a time.
const records = [
  record(0, "cam1/IMG_0003.JPG", [0.4]),
  record(1, "cam1/IMG_0001.JPG", [0.9]),
  record(2, "cam2/IMG_0001.JPG", []),
  record(3, "cam1/IMG_0002.JPG", [0.2, 0.95]),
  record(4, "cam2/IMG_0002.JPG", [0.5]),
  record(5, "cam1/IMG_0009.JPG", []),
];
const t = (hms: string) => parseCaptureTime(`2024:05:01 ${hms}`);
const times = [t("06:01:30"), t("06:00:00"), t("06:00:10"), t("06:00:50"), t("06:05:00"), null];

describe("sequences", () => {
  it("chain the photos of one folder taken within the gap of the one before", () => {
    const members = (gap: number) => findSequences(records, times, gap).members.map((m) => m.map((p) => records[p].path));
    // cam1 at 0s, 50s, 90s: a chain at 60 s though the first and last are 90 s apart. cam2 at
    // 10 s and 300 s: two. The photo without a time stands alone.
    expect(members(60)).toEqual([
      ["cam1/IMG_0009.JPG"],
      ["cam1/IMG_0001.JPG", "cam1/IMG_0002.JPG", "cam1/IMG_0003.JPG"],
      ["cam2/IMG_0001.JPG"],
      ["cam2/IMG_0002.JPG"],
    ]);
    // A gap of exactly the setting still joins (90 s follows 50 s by 40 s).
    expect(members(40).map((m) => m.length)).toEqual([1, 1, 2, 1, 1]);
    expect(members(39).length).toBe(6);
    expect(members(1000).map((m) => m.length)).toEqual([1, 3, 2]);
    // Before the times arrive every photo is a sequence of its own.
    const none = findSequences(records, [], 60);
    expect(none.members.length).toBe(6);
    expect([...none.of]).toEqual([0, 1, 2, 3, 4, 5]);
  });

  it("order by time, by name and by highest confidence, ties by path, and group each sequence in time order", () => {
    const paths = (positions: number[]) => positions.map((p) => records[p].path);
    expect(paths(orderPositions(records, times, "time"))).toEqual([
      "cam1/IMG_0001.JPG", "cam2/IMG_0001.JPG", "cam1/IMG_0002.JPG", "cam1/IMG_0003.JPG", "cam2/IMG_0002.JPG", "cam1/IMG_0009.JPG",
    ]);
    expect(paths(orderPositions(records, times, "name"))).toEqual([
      "cam1/IMG_0001.JPG", "cam1/IMG_0002.JPG", "cam1/IMG_0003.JPG", "cam1/IMG_0009.JPG", "cam2/IMG_0001.JPG", "cam2/IMG_0002.JPG",
    ]);
    expect(paths(orderPositions(records, times, "confidence"))).toEqual([
      "cam1/IMG_0002.JPG", "cam1/IMG_0001.JPG", "cam2/IMG_0002.JPG", "cam1/IMG_0003.JPG", "cam1/IMG_0009.JPG", "cam2/IMG_0001.JPG",
    ]);
    const sequences = findSequences(records, times, 60);
    expect(paths(groupBySequence(orderPositions(records, times, "confidence"), sequences))).toEqual([
      "cam1/IMG_0001.JPG", "cam1/IMG_0002.JPG", "cam1/IMG_0003.JPG", "cam2/IMG_0002.JPG", "cam1/IMG_0009.JPG", "cam2/IMG_0001.JPG",
    ]);
  });
});

describe("review keys", () => {
  const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
    key, shiftKey: false, ctrlKey: false, metaKey: false, altKey: false, ...mods,
  });
  it("name one action each, in the large view and on the grid", () => {
    const cases: [KeyPress, string | null, string | null][] = [
      // key, in the large view, on the grid
      [press(" "), "confirmPhoto", null],
      [press(" ", { shiftKey: true }), "confirmSequence", null],
      [press("e"), "markEmpty", null],
      [press("E"), "markEmpty", null], // caps lock
      [press("E", { shiftKey: true }), "emptySequence", null],
      [press("n"), "nextUnchecked", "nextUnchecked"],
      [press("1"), "category1", null],
      [press("3"), "category3", null],
      [press("c"), "confirmBox", null],
      [press("Enter"), "confirmBox", null],
      [press("r"), "rejectBox", null],
      [press("Delete"), "deleteBox", null],
      [press("Backspace"), "deleteBox", null],
      [press("Tab"), "selectNext", null],
      [press("Tab", { shiftKey: true }), "selectPrevious", null],
      [press("z", { ctrlKey: true }), "undo", "undo"],
      [press("Z", { ctrlKey: true, shiftKey: true }), "redo", "redo"],
      [press("y", { ctrlKey: true }), "redo", "redo"],
      [press("z", { metaKey: true }), "undo", "undo"],
      [press("z"), null, null],
      [press("e", { ctrlKey: true }), null, null],
      [press("n", { altKey: true }), null, null],
      [press("?", { shiftKey: true }), "help", "help"],
      [press("Escape"), "close", "close"],
      [press("ArrowRight"), "next", null],
      [press("ArrowLeft"), "previous", null],
      [press("x"), null, null],
    ];
    for (const [p, viewer, grid] of cases) {
      expect(actionFor(p, true), `${JSON.stringify(p)} in the large view`).toBe(viewer);
      expect(actionFor(p, false), `${JSON.stringify(p)} on the grid`).toBe(grid);
    }
  });
});
