// The confidence threshold as the settings field takes it: a decimal number from 0 to 1.

export const THRESHOLD_MIN = 0;
export const THRESHOLD_MAX = 1;
/** How the texts that ask for a valid threshold name it. */
export const THRESHOLD_RANGE = `a number from ${THRESHOLD_MIN} to ${THRESHOLD_MAX}`;
/** The field's own text when the page loads. */
export const DEFAULT_THRESHOLD_TEXT = "0.1";

// The whole text, spaces around it aside: sign, digits with one optional fraction mark (a point
// or a comma), exponent.
const DECIMAL_NUMBER = /^[+-]?(?:\d+[.,]?\d*|[.,]\d+)(?:[eE][+-]?\d+)?$/;

/** The threshold that `text` names, or null when it is not a number from 0 to 1. */
export function readThreshold(text: string): number | null {
  const trimmed = text.trim();
  if (!DECIMAL_NUMBER.test(trimmed)) return null;
  const value = Number(trimmed.replace(",", "."));
  return value >= THRESHOLD_MIN && value <= THRESHOLD_MAX ? value : null;
}
