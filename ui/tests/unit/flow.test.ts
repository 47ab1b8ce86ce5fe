import { describe, expect, it } from "vitest";
import type { Progress } from "../../src/bridge";
import { describeProcessError, selectScreen, shouldStartRun, type RunInputs } from "../../src/flow";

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
    ["the threshold changes with no folder", none, { ...none, confidenceThreshold: 0.5 }, false],
    ["the threshold becomes not-a-number", chosen, { ...chosen, confidenceThreshold: NaN }, true],
    [
      "not-a-number stored again",
      { ...chosen, confidenceThreshold: NaN },
      { ...chosen, confidenceThreshold: NaN },
      false,
    ],
    ["reset", chosen, none, false],
    ["the same folder after a reset", none, { ...chosen }, true],
  ])("%s", (_name, previous, next, starts) => {
    expect(shouldStartRun(previous, next)).toBe(starts);
  });
});

describe("describeProcessError", () => {
  it("shows the back end's text", () => {
    expect(describeProcessError("cannot read folder /x: Permission denied")).toEqual([
      "cannot read folder /x: Permission denied",
    ]);
  });

  it("adds a hint when the threshold was refused", () => {
    const lines = describeProcessError(
      "invalid args `confidenceThreshold` for command `process`: type must be number, but is null",
    );
    expect(lines).toHaveLength(2);
    expect(lines[1]).toMatch(/threshold is not a number/);
  });

  it("does not blame the threshold for another argument", () => {
    expect(describeProcessError("invalid args `path` for command `process`: missing")).toHaveLength(1);
  });

  it.each([
    [null, "The run could not be started."],
    [{ code: 3 }, '{"code":3}'],
  ])("turns a non-text error %j into text", (error, text) => {
    expect(describeProcessError(error)).toEqual([text]);
  });
});
