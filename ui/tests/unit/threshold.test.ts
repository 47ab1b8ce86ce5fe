import { describe, expect, it } from "vitest";
import { readThreshold } from "../../src/lib/threshold";

describe("readThreshold", () => {
  it.each([
    ["0", 0],
    ["1", 1],
    ["0.35", 0.35],
    ["0,3", 0.3], // a decimal comma reads as a point
    [",5", 0.5],
    [".5", 0.5],
    ["1.", 1],
    ["1e-1", 0.1],
    [" 0.4 ", 0.4],
    ["+0.7", 0.7],
    ["-0", -0],
    ["1.000", 1],
  ])("%j reads as %d", (text, value) => {
    expect(readThreshold(text)).toBe(value);
  });

  it.each([
    ["empty", ""],
    ["blank", " "],
    ["above 1", "1.5"],
    ["above 1 with a comma", "1,5"],
    ["below 0", "-0.2"],
    ["just above 1", "1.0000001"],
    ["not a number", "abc"],
    ["a number with text after it", "0.3abc"],
    ["two fraction marks", "0.25.5"],
    ["a point and a comma", "0,2.5"],
    ["a lone point", "."],
    ["a lone sign", "-"],
    ["an exponent without digits", "2e"],
    ["Infinity", "Infinity"],
    ["NaN", "NaN"],
    ["hexadecimal", "0x1"],
  ])("%s (%j) is refused", (_name, text) => {
    expect(readThreshold(text)).toBeNull();
  });
});
