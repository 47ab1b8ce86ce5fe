import { describe, expect, it } from "vitest";
import type { Progress } from "../../src/bridge";
import {
  describeProcessError,
  inputsToKeep,
  runSettingsText,
  selectScreen,
  shouldStartRun,
  titleFor,
  unfinishedParts,
  type RunInputs,
  type Screen,
} from "../../src/flow";
import type { Scoring } from "../../src/lib/scoring";

const progress = (percent: number): Progress => ({
  current: 0,
  total: 0,
  percent,
  path: "",
  message: "Processing ",
  eta: null,
});

describe("selectScreen", () => {
  it.each([
    ["no status", null, "folder"],
    ["first event", progress(0), "progress"],
    ["just below the end", progress(99.99), "progress"],
    ["final event", progress(100), "export"],
    ["past the end", progress(100.5), "export"],
  ] as const)("%s shows the %s screen", (_name, status, screen) => {
    expect(selectScreen(status)).toBe(screen);
  });
});

describe("shouldStartRun", () => {
  const chosen: RunInputs = { folder: "/photos", includeSubfolders: true, confidenceThreshold: 0.1 };
  const none: RunInputs = { folder: null, includeSubfolders: null, confidenceThreshold: 0.1 };

  it.each<[string, RunInputs | null, RunInputs, boolean]>([
    ["page load, nothing chosen", null, none, false],
    ["a folder is chosen", none, chosen, true],
    ["the same folder and settings again", chosen, { ...chosen }, false],
    ["another folder", chosen, { ...chosen, folder: "/other" }, true],
    ["the subfolder choice changes", chosen, { ...chosen, includeSubfolders: false }, true],
    ["the threshold changes", chosen, { ...chosen, confidenceThreshold: 0.35 }, true],
    ["the threshold changes to 0", chosen, { ...chosen, confidenceThreshold: 0 }, true],
    ["the threshold changes with no folder", none, { ...none, confidenceThreshold: 0.5 }, false],
    ["the threshold becomes invalid", chosen, { ...chosen, confidenceThreshold: null }, false],
    ["a folder is chosen with an invalid threshold", none, { ...chosen, confidenceThreshold: null }, false],
    ["reset", chosen, none, false],
    ["the same folder after a reset", none, { ...chosen }, true],
  ])("%s", (_name, previous, next, starts) => {
    expect(shouldStartRun(previous, next)).toBe(starts);
  });
});

describe("inputsToKeep", () => {
  // The inputs a page goes through, one change at a time, and the runs they start.
  it.each<[string, (number | null)[], number[]]>([
    ["a threshold typed away and back", [0.1, null, 0.1], [0.1]],
    ["a threshold typed away and to a new value", [0.1, null, 0.35], [0.1, 0.35]],
    ["a threshold changed twice", [0.1, 0.2, 0.1], [0.1, 0.2, 0.1]],
  ])("%s", (_name, thresholds, started) => {
    let previous: RunInputs | null = { folder: null, includeSubfolders: null, confidenceThreshold: 0.1 };
    const runs: number[] = [];
    for (const confidenceThreshold of thresholds) {
      const next: RunInputs = { folder: "/photos", includeSubfolders: true, confidenceThreshold };
      if (shouldStartRun(previous, next) && next.confidenceThreshold !== null) runs.push(next.confidenceThreshold);
      previous = inputsToKeep(previous, next);
    }
    expect(runs).toEqual(started);
  });
});

describe("describeProcessError", () => {
  it("shows the back end's text, or says the run could not be started", () => {
    expect(describeProcessError("cannot read folder /x: Permission denied")).toBe("cannot read folder /x: Permission denied");
    expect(describeProcessError(null)).toBe("The run could not be started.");
  });
});

describe("the folder screen's lines and the window's title", () => {
  it.each([
    ["/home/ana/surveys/Site_A", "Site_A"],
    ["/home/ana/surveys/Site_A/", "Site_A"],
    ["/", "/"],
  ])("an unfinished run over %s is named %s, its count whole", (folder, name) => {
    expect(unfinishedParts(folder, 40, 285)).toEqual({ name, count: "40 of 285 images" });
  });

  it.each<[number | null, Scoring, string]>([
    [0.1, "objectness", "Threshold 0.1 · Objectness (default)"],
    [0.35, "yolov5", "Threshold 0.35 · YOLOv5 standard"],
    [null, "objectness", "Threshold not set · Objectness (default)"],
  ])("a threshold of %j with %s reads %j", (threshold, scoring, text) => {
    expect(runSettingsText(threshold, scoring)).toBe(text);
  });

  it.each<[Screen, string | null, string | null]>([
    ["folder", "/photos/Site_A", null],
    ["progress", "/photos/Site_A", "Site_A"],
    ["export", "/photos/Site_A/", "Site_A"],
    ["review", "/photos/Site_A", "Site_A"],
    ["progress", null, null],
  ])("the %s screen with %j names %j", (screen, folder, title) => {
    expect(titleFor(screen, folder)).toBe(title);
  });
});
