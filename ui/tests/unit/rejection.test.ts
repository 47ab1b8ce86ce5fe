import { describe, expect, it } from "vitest";
import { rejectionText } from "../../src/lib/rejection";

const fallback = "It did not work.";

describe("rejectionText", () => {
  it.each([
    [
      "the threshold",
      "invalid args `confidenceThreshold` for command `process`: type must be number, but is null",
      "The confidence threshold was not accepted. Open the settings and enter a number from 0 to 1.",
    ],
    ["the folder", "invalid args `path` for command `process`: missing", "The application did not accept the folder. Please try again."],
    [
      "an export's target",
      "invalid args `outputPath` for command `export`: type must be string, but is number",
      "The application did not accept the export location. Please try again.",
    ],
    [
      "a key the page does not know",
      "invalid args `mystery` for command `process`: missing",
      "The application did not accept a value it was given. Please try again.",
    ],
    [
      "a key named like an object's own property",
      "invalid args `constructor` for command `process`: missing",
      "The application did not accept a value it was given. Please try again.",
    ],
    [
      "a reason over several lines",
      "invalid args `path` for command `process`: first\nsecond",
      "The application did not accept the folder. Please try again.",
    ],
  ])("turns the protocol's argument error for %s into a sentence", (_name, error, text) => {
    expect(rejectionText(error, fallback)).toBe(text);
    expect(rejectionText(new Error(error), fallback)).toBe(text);
  });

  it.each([
    ["the back end's own text", "cannot read folder /x: Permission denied", "cannot read folder /x: Permission denied"],
    ["text that only mentions the protocol's words", "file invalid args `x` for command `y`: z", "file invalid args `x` for command `y`: z"],
    ["null", null, fallback],
    ["undefined", undefined, fallback],
    ["an object", { code: 3 }, '{"code":3}'],
  ])("shows %s as it is", (_name, error, text) => {
    expect(rejectionText(error, fallback)).toBe(text);
  });
});
