import { describe, expect, it } from "vitest";
import { friendlyEta } from "../../src/lib/friendlyEta";

describe("friendlyEta", () => {
  it.each([
    [3725, "1h 2m 5s"],
    [59, "0h 0m 59s"],
    [25 * 3600 + 60 + 1, "25h 1m 1s"], // hours are not wrapped at 24
    [0, "0h 0m 0s"],
    [60, "0h 1m 0s"],
    [3600, "1h 0m 0s"],
    [3599, "0h 59m 59s"],
    [90061.9, "25h 1m 1s"], // fractions are cut, never rounded up
  ])("%d seconds reads %s", (seconds, text) => {
    expect(friendlyEta(seconds)).toBe(text);
  });
});
