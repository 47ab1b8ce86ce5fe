import { describe, expect, it } from "vitest";
import { parentFolder, suggestedName } from "../../src/lib/exportTargets";
import { defaultResults, exportChoice, exportConfidenceProblem } from "../../src/lib/exportChoice";

describe("export targets", () => {
  it.each([
    ["/data/survey-3", "/data", "survey-3-detections.csv", "survey-3-selected"],
    ["/data/survey-3/", "/data", "survey-3-detections.csv", "survey-3-selected"],
    ["/photos", "/", "photos-detections.csv", "photos-selected"],
    ["/", "/", "results-detections.csv", "results-selected"],
  ])("%s starts in %s and suggests %s and %s", (folder, parent, csv, images) => {
    expect(parentFolder(folder)).toBe(parent);
    expect(suggestedName(folder, "csv")).toBe(csv);
    expect(suggestedName(folder, "image-dir")).toBe(images);
  });

  it("names the three files apart", () => {
    expect(suggestedName("/a/cam", "json")).toBe("cam-detections.json");
    expect(suggestedName("/a/cam", "md-json")).toBe("cam-megadetector.json");
  });
});

describe("the exports' choice of results and confidence", () => {
  it("sends nothing more for the detector's results, and the confidence only when it is applied", () => {
    expect(defaultResults(0)).toBe("detector");
    expect(defaultResults(3)).toBe("checked");
    expect(exportChoice("detector", null)).toEqual({});
    expect(exportChoice("checked", null)).toEqual({ results: "checked" });
    expect(exportChoice("detector", "0,35")).toEqual({ minConfidence: 0.35 });
    expect(exportChoice("checked", "0.5")).toEqual({ results: "checked", minConfidence: 0.5 });
  });

  it("refuses a confidence below the run's threshold with a sentence", () => {
    const cases: [string, string | null][] = [
      ["0.35", null],
      ["0.1", null],
      ["0.05", "The run kept no detections below its own threshold of 0.1: choose 0.1 or more, or run the folder again with a lower threshold."],
      ["1.5", "Enter a number from 0 to 1."],
      ["", "Enter a number from 0 to 1."],
    ];
    for (const [text, problem] of cases) expect(exportConfidenceProblem(text, 0.1), text).toBe(problem);
  });
});
