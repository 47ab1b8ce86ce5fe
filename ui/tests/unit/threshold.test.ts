import { describe, expect, it } from "vitest";
import { parseThreshold } from "../../src/lib/threshold";

describe("parseThreshold", () => {
  it.each([
    ["0.35", 0.35],
    ["1.5", 1.5], // no clamping
    ["-0.2", -0.2],
    ["0", 0],
    [".5", 0.5],
    ["1.", 1],
    ["0.3abc", 0.3],
    ["0.25.5", 0.25],
    ["1e-1", 0.1],
    ["2e", 2],
    [" 0.4", 0.4],
    ["+0.7", 0.7],
  ])("%j reads as %d", (text, value) => {
    expect(parseThreshold(text)).toBe(value);
  });

  it.each(["", "abc", ".", "-", "e5", "Infinity", "NaN", " "])("%j is not a number", (text) => {
    expect(parseThreshold(text)).toBeNaN();
  });

  it("sends not-a-number as JSON null", () => {
    expect(JSON.stringify({ confidenceThreshold: parseThreshold("") })).toBe('{"confidenceThreshold":null}');
  });
});
