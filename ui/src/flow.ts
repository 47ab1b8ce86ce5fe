// The root's decisions, kept free of React so they can be tested on their own.
import type { Progress } from "./bridge";

export type Screen = "folder" | "progress" | "export";

export function selectScreen(status: Progress | null): Screen {
  if (status === null) return "folder";
  return status.percent < 100 ? "progress" : "export";
}

/** What a run is started with. `folder` is null while no folder is chosen. */
export interface RunInputs {
  folder: string | null;
  includeSubfolders: boolean | null;
  confidenceThreshold: number;
}

/**
 * A run starts when a folder is chosen and one of the inputs took a new value. Values are
 * compared as React compares state (Object.is), so NaN stored over NaN is no change either.
 */
export function shouldStartRun(previous: RunInputs | null, next: RunInputs): boolean {
  if (next.folder === null) return false;
  if (previous === null) return true;
  return (
    !Object.is(previous.folder, next.folder) ||
    !Object.is(previous.includeSubfolders, next.includeSubfolders) ||
    !Object.is(previous.confidenceThreshold, next.confidenceThreshold)
  );
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error === null || error === undefined) return "The run could not be started.";
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

/** The lines shown to the user when the back end rejects a run. */
export function describeProcessError(error: unknown): string[] {
  const text = errorText(error);
  const lines = [text];
  if (text.includes("invalid args `confidenceThreshold`")) {
    lines.push("The confidence threshold is not a number. Open the settings and enter a number from 0 to 1.");
  }
  return lines;
}
