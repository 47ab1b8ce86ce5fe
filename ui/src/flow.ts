// The root's decisions, kept free of React so they can be tested on their own.
import type { Progress } from "./bridge";
import { folderName } from "./lib/exportTargets";
import { rejectionText } from "./lib/rejection";
import { scoringLabel, type Scoring } from "./lib/scoring";

export type Screen = "folder" | "progress" | "export" | "review";

/**
 * The screen for the latest progress; `reviewing` turns the export screen into the review
 * screen. Results opened from a file (`opened`) have the export and review screens of a run.
 */
export function selectScreen(status: Progress | null, reviewing = false, opened = false): Screen {
  if (opened) return reviewing ? "review" : "export";
  if (status === null) return "folder";
  if (status.percent < 100) return "progress";
  return reviewing ? "review" : "export";
}

/** What a run is started with. `folder` is null while no folder is chosen. */
export interface RunInputs {
  folder: string | null;
  includeSubfolders: boolean | null;
  /** null while the settings field holds no number from 0 to 1. */
  confidenceThreshold: number | null;
}

/**
 * A run starts when a folder is chosen, the threshold is valid and one of the inputs took a new
 * value since `previous`, the inputs last seen with a valid threshold (see `inputsToKeep`).
 */
export function shouldStartRun(previous: RunInputs | null, next: RunInputs): boolean {
  if (next.folder === null || next.confidenceThreshold === null) return false;
  if (previous === null) return true;
  return (
    previous.folder !== next.folder ||
    previous.includeSubfolders !== next.includeSubfolders ||
    previous.confidenceThreshold !== next.confidenceThreshold
  );
}

/**
 * The inputs the next change is compared with. While the threshold is invalid the earlier ones
 * stay, so a run is compared with the last one started: typing a threshold away and back again
 * starts no second run of the same folder with the same value.
 */
export function inputsToKeep(previous: RunInputs | null, next: RunInputs): RunInputs | null {
  return next.folder !== null && next.confidenceThreshold === null ? previous : next;
}

/** The rejection of a run ended with Stop. */
export const STOPPED = "stopped";

/** The line shown on the folder screen after a run was stopped. */
export function stoppedText(done: number, total: number): string {
  return `Run stopped after ${done} of ${total} images. Choose the same folder again to continue.`;
}

/**
 * The folder screen's line about an unfinished run, in the parts it is drawn in: the folder's
 * own name (which may be cut short) and the count (which never is); the full path is its tip.
 */
export function unfinishedParts(folder: string, done: number, total: number): { name: string; count: string } {
  return { name: folderName(folder) || folder, count: `${done} of ${total} images` };
}

/** The folder screen's line under the drop zone: what a run started now is run with. */
export function runSettingsText(threshold: number | null, scoring: Scoring): string {
  return `Threshold ${threshold === null ? "not set" : threshold} · ${scoringLabel(scoring)}`;
}

/** What the window's title names: the folder of the run on the screen, none on the folder screen. */
export function titleFor(screen: Screen, folder: string | null): string | null {
  if (screen === "folder" || folder === null) return null;
  return folderName(folder) || folder;
}

/** The text shown to the user when the back end rejects a run. */
export function describeProcessError(error: unknown): string {
  return rejectionText(error, "The run could not be started.");
}
