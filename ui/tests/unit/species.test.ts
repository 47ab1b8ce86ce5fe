import { describe, expect, it } from "vitest";
import { readReviewRun, type ReviewRecord } from "../../src/lib/review";
import { showsSpecies, speciesCounts, speciesText } from "../../src/lib/species";

const names = ["red deer", "roe deer", "fox"];

// Boxes as the host sends them: [category, confidence, x, y, w, h] and, for an animal with
// labels, [[label, confidence], ...].
function run(records: unknown[][][]) {
  return readReviewRun({
    confidenceThreshold: 0.1,
    species: names,
    records: records.map((boxes, index) => ({ index, path: `p${index}.jpg`, failed: false, width: 40, height: 30, boxes })),
  });
}

describe("species", () => {
  it("are read from the seventh entry of a box, leaving out labels of the wrong shape", () => {
    const r = run([
      [
        [1, 0.9, 0.1, 0.1, 0.2, 0.2, [[1, 0.8], [0, 0.15]]],
        [1, 0.5, 0.1, 0.1, 0.2, 0.2, [[3, 0.9], ["fox", 0.5], [2], [2, 0.05]]],
        [1, 0.5, 0.1, 0.1, 0.2, 0.2],
      ],
    ]);
    expect(r.species).toEqual(names);
    expect(r.records[0].boxes.map((b) => b.species)).toEqual([
      [
        { label: 1, confidence: 0.8 },
        { label: 0, confidence: 0.15 },
      ],
      [{ label: 2, confidence: 0.05 }],
      undefined,
    ]);
    // A run without a classifier has no names, and a box's labels then name nothing.
    const bare = readReviewRun({ confidenceThreshold: 0.1, records: [{ index: 0, path: "a", boxes: [[1, 0.9, 0, 0, 1, 1, [[0, 1]]]] }] });
    expect(bare.species).toEqual([]);
    expect(bare.records[0].boxes[0].species).toEqual([]);
  });

  it("filter and count photos by the top label of their animals at the slider's confidence", () => {
    const records: ReviewRecord[] = run([
      [[1, 0.9, 0, 0, 1, 1, [[0, 0.7]]]], //                                     red deer
      [[1, 0.9, 0, 0, 1, 1, [[0, 0.6]]], [1, 0.4, 0, 0, 1, 1, [[2, 0.9]]]], //    red deer, unsure fox
      [[1, 0.3, 0, 0, 1, 1]], //                                                  unsure animal, no label
      [[2, 0.9, 0, 0, 1, 1]], //                                                  a human only
      [[1, 0.8, 0, 0, 1, 1, [[1, 0.5], [0, 0.4]]], [1, 0.8, 0, 0, 1, 1, [[1, 0.9]]]], // roe deer twice
    ]).records;
    const cases: { min: number; counts: number[]; unclassified: number; shown: Record<string, number[]> }[] = [
      { min: 0.1, counts: [2, 1, 1], unclassified: 1, shown: { all: [0, 1, 2, 3, 4], 0: [0, 1], 1: [4], 2: [1], unclassified: [2] } },
      { min: 0.5, counts: [2, 1, 0], unclassified: 0, shown: { 0: [0, 1], 1: [4], 2: [], unclassified: [] } },
    ];
    for (const { min, counts, unclassified, shown } of cases) {
      expect(speciesCounts(records, names.length, min)).toEqual({ byLabel: counts, unclassified });
      for (const [choice, indices] of Object.entries(shown)) {
        const c = choice === "all" || choice === "unclassified" ? choice : Number(choice);
        expect(records.filter((r) => showsSpecies(r, c, min)).map((r) => r.index), `${choice} at ${min}`).toEqual(indices);
      }
    }
  });

  it("read as the top label and its confidence", () => {
    expect(speciesText(names, { label: 1, confidence: 0.874 })).toBe("roe deer 87%");
    expect(speciesText(names, null)).toBeNull();
    expect(speciesText(names, { label: 5, confidence: 1 })).toBeNull();
  });
});
