import { describe, expect, it } from "vitest";
import { parentFolder, suggestedName } from "../../src/lib/exportTargets";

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
