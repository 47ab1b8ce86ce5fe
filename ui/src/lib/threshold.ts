// A decimal number at the start of the text: sign, digits with an optional fraction, exponent.
const LEADING_NUMBER = /^\s*[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?/;

/** Reads the longest valid number at the start of `text`; NaN when there is none. */
export function parseThreshold(text: string): number {
  const match = LEADING_NUMBER.exec(text);
  return match ? Number(match[0]) : Number.NaN;
}
