import { describe, expect, it } from "vitest";
import { confirmPhoto, markEmpty, setCategory, type PhotoCheck } from "../../src/lib/checks";
import {
  filterCounts,
  filterRecords,
  gridColumns,
  readPhotoDetails,
  readReviewRun,
  reviewFilters,
  shownBoxes,
  thumbUrl,
  gridRows,
  rowOf,
  visibleRows,
  type ReviewRecord,
  type StateFilter,
  withSizes,
} from "../../src/lib/review";

// One record per situation the filters tell apart; boxes are [category, confidence].
function record(index: number, boxes: [number, number][], failed = false): ReviewRecord {
  return {
    index,
    path: `p${index}.jpg`,
    failed,
    error: failed ? "unreadable" : null,
    detail: null,
    width: failed ? 0 : 40,
    height: failed ? 0 : 30,
    boxes: boxes.map(([category, confidence]) => ({
      category: category as 1 | 2 | 3,
      confidence,
      x: 0.1,
      y: 0.1,
      width: 0.2,
      height: 0.2,
    })),
  };
}

const records = [
  record(0, [[1, 0.9]]), //           a sure animal
  record(1, [[1, 0.3]]), //           an unsure animal
  record(2, [[2, 0.6], [3, 0.2]]), // a human and an unsure vehicle
  record(3, []), //                   empty as found
  record(4, [], true), //             could not be read
  record(5, [[3, 0.95], [1, 0.5]]), // a vehicle and an animal
];

describe("review filters", () => {
  it("show and count each situation at the run's threshold and higher", () => {
    const cases: { min: number; shown: Record<string, number[]> }[] = [
      {
        min: 0.1,
        shown: { all: [0, 1, 2, 3, 4, 5], animals: [0, 1, 5], humans: [2], vehicles: [2, 5], empty: [3], failed: [4] },
      },
      {
        // Boxes below the slider are hidden; a photo left with none counts as empty.
        min: 0.55,
        shown: { all: [0, 1, 2, 3, 4, 5], animals: [0], humans: [2], vehicles: [5], empty: [1, 3], failed: [4] },
      },
      {
        min: 1,
        shown: { all: [0, 1, 2, 3, 4, 5], animals: [], humans: [], vehicles: [], empty: [0, 1, 2, 3, 5], failed: [4] },
      },
    ];
    for (const { min, shown } of cases) {
      const counts = filterCounts(records, min);
      for (const { id } of reviewFilters) {
        const indexes = filterRecords(records, id, min).map((r) => r.index);
        expect(indexes, `${id} at ${min}`).toEqual(shown[id]);
        expect(counts.what[id], `count of ${id} at ${min}`).toBe(shown[id].length);
      }
    }
  });

  it("take a checked photo as its check left it, whatever the slider, and tell the states apart", () => {
    const checks = new Map<number, PhotoCheck>([
      [0, markEmpty(records[0], undefined, 0.1)], //                   the animal was nothing
      [1, confirmPhoto(records[1], undefined, 0.1)], //                the unsure animal confirmed
      [2, setCategory(1, 1)(records[2], undefined, 0.1)], //          the vehicle was an animal
      [3, confirmPhoto(records[3], undefined, 0.1)], //                empty, and so it is
    ]);
    const lookup = (i: number) => checks.get(i);
    const at = (min: number, state: StateFilter) =>
      Object.fromEntries(reviewFilters.map(({ id }) => [id, filterRecords(records, id, min, lookup, state).map((r) => r.index)]));
    expect(at(0.55, "any")).toEqual({
      all: [0, 1, 2, 3, 4, 5], animals: [1, 2], humans: [2], vehicles: [5], empty: [0, 3], failed: [4],
    });
    expect(at(0.55, "unchecked")).toEqual({ all: [5], animals: [], humans: [], vehicles: [5], empty: [], failed: [] });
    expect(at(0.55, "checked").all).toEqual([1, 3]);
    expect(at(0.55, "changed").all).toEqual([0, 2]);

    expect(filterCounts(records, 0.55, lookup).state).toEqual({ any: 6, unchecked: 1, checked: 2, changed: 2 });
    // Each group's counts are of what the other group's choice shows.
    expect(filterCounts(records, 0.55, lookup, "animals", "changed")).toEqual({
      what: { all: 2, animals: 1, humans: 1, vehicles: 0, empty: 1, failed: 0 },
      state: { any: 2, unchecked: 0, checked: 1, changed: 1 },
    });
  });

  it("keep the boxes at or above the slider", () => {
    expect(shownBoxes(records[2], 0.2).map((b) => b.category)).toEqual([2, 3]);
    expect(shownBoxes(records[2], 0.21).map((b) => b.category)).toEqual([2]);
  });
});

describe("reading the host's records", () => {
  it("takes boxes as [category, confidence, x, y, width, height] and skips what has no shape", () => {
    const run = readReviewRun({
      confidenceThreshold: 0.2,
      records: [
        { index: 0, path: "a.jpg", failed: false, width: 400, height: 300, counts: [1, 0, 0],
          boxes: [[1, 0.5, 0.1, 0.2, 0.3, 0.4], [7, 0.5, 0, 0, 1, 1], [2, 0.5]] },
        { index: 1, path: "b.jpg", failed: true, error: "bad", detail: "the library's words", width: 0, height: 0, boxes: [] },
        { path: "no index" },
        "not a record",
      ],
    });
    expect(run.confidenceThreshold).toBe(0.2);
    expect(run.records).toEqual([
      { index: 0, path: "a.jpg", failed: false, error: null, detail: null, width: 400, height: 300,
        boxes: [{ category: 1, confidence: 0.5, x: 0.1, y: 0.2, width: 0.3, height: 0.4 }] },
      { index: 1, path: "b.jpg", failed: true, error: "bad", detail: "the library's words", width: 0, height: 0, boxes: [] },
    ]);
    expect(readReviewRun(null)).toEqual({ confidenceThreshold: 0, startConfidence: null, records: [], species: [], checks: [] });
    expect(readReviewRun({ confidenceThreshold: 0.005, startConfidence: 0.2 }).startConfidence).toBe(0.2);
  });
});

describe("the photos' details", () => {
  it("give capture times and the sizes a batch file left out, by record index", () => {
    const sized = [{ ...records[0], width: 0, height: 0 }, records[1], records[4]];
    const details = readPhotoDetails(sized, {
      times: ["2024:05:01 06:00:00", "not a time"],
      sizes: [[400, 300], [1, 1], [640, 480]],
    });
    expect(details.times).toEqual([Date.UTC(2024, 4, 1, 6) / 1000, null, null]);
    // Only a record without a size takes one; a failed record none.
    expect(withSizes(sized, details).map((r) => [r.width, r.height])).toEqual([[400, 300], [40, 30], [0, 0]]);
    expect(withSizes(records, readPhotoDetails(records, null))).toBe(records);
    expect(readPhotoDetails(sized, { sizes: [[0, 3], ["a", 2]] }).sizes).toEqual([null, null, null]);
  });
});

describe("the grid", () => {
  it("puts only the rows in view, and the overscan around them, in the document", () => {
    // 100 rows of 50 px, a 120 px view.
    expect(visibleRows(0, 120, 50, 100, 0)).toEqual({ first: 0, last: 2 });
    expect(visibleRows(0, 120, 50, 100, 2)).toEqual({ first: 0, last: 4 });
    expect(visibleRows(1000, 120, 50, 100, 1)).toEqual({ first: 19, last: 23 });
    expect(visibleRows(4950, 120, 50, 100, 1)).toEqual({ first: 98, last: 99 });
    expect(visibleRows(0, 120, 50, 0, 1)).toEqual({ first: 0, last: -1 });
    expect(gridColumns(1000, 180, 8)).toBe(5);
    expect(gridColumns(100, 180, 8)).toBe(1);
  });

  it("starts a row for every sequence when grouped, and finds a tile's row", () => {
    expect([...gridRows(7, 3)]).toEqual([0, 3, 6]);
    expect([...gridRows(0, 3)]).toEqual([]);
    // Sequences of 4, 1 and 2 photos in rows of 3: the first takes two rows.
    const rows = gridRows(7, 3, [5, 5, 5, 5, 9, 2, 2]);
    expect([...rows]).toEqual([0, 3, 4, 5]);
    expect([0, 2, 3, 4, 5, 6].map((p) => rowOf(rows, p))).toEqual([0, 0, 1, 2, 3, 3]);
  });

  it("asks for thumbnails in two sizes that cover the tile on this screen", () => {
    expect(thumbUrl(7, 180)).toBe("veldari://thumb/7?size=256");
    expect(thumbUrl(7, 180, 2)).toBe("veldari://thumb/7?size=512");
    expect(thumbUrl(7, 400, 3)).toBe("veldari://thumb/7?size=512");
  });
});
