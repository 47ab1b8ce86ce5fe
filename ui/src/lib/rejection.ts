import { THRESHOLD_RANGE } from "./threshold";

// The host's text for a missing or mistyped argument (docs/bridge.md). It names the protocol's
// keys, so a person is shown a sentence about the value instead.
const INVALID_ARGS = /^invalid args `([^`]*)` for command `([^`]*)`: /;

// What a person calls the value behind each argument key.
const argumentNames: Record<string, string> = {
  path: "folder",
  recursive: "Include Subfolders choice",
  format: "export format",
  outputPath: "export location",
  filterCriteria: "filter choices",
  drawCriteria: "drawing choices",
  defaultName: "suggested file name",
  width: "window size",
  height: "window size",
};

function invalidArgsSentence(key: string): string {
  if (key === "confidenceThreshold") {
    return `The confidence threshold was not accepted. Open the settings and enter ${THRESHOLD_RANGE}.`;
  }
  const name = Object.hasOwn(argumentNames, key) ? argumentNames[key] : undefined;
  return name === undefined
    ? "The application did not accept a value it was given. Please try again."
    : `The application did not accept the ${name}. Please try again.`;
}

/** The text shown to a person for a rejected host call; `fallback` when it carries nothing. */
export function rejectionText(error: unknown, fallback: string): string {
  if (error === null || error === undefined) return fallback;
  let text: string;
  if (typeof error === "string") text = error;
  else if (error instanceof Error) text = error.message;
  else {
    try {
      text = JSON.stringify(error);
    } catch {
      text = String(error);
    }
  }
  const invalid = INVALID_ARGS.exec(text);
  return invalid ? invalidArgsSentence(invalid[1]) : text;
}
