// Wrappers around the back end's commands and the argument objects they take. The page calls
// the back end only through these (and the shell only through shell.ts).
import { invoke } from "./bridge";
import { DEFAULT_ENGINE, type Engine } from "./lib/engine";
import type { SavedCheck } from "./lib/checkSaver";
import { DEFAULT_SCORING, type Scoring } from "./lib/scoring";

export const IncludeCriteria = {
  Include: "Include",
  Intersect: "Intersect",
  Exclude: "Exclude",
} as const;

export type IncludeCriterion = (typeof IncludeCriteria)[keyof typeof IncludeCriteria];

export interface FilterCriteria {
  animals: IncludeCriterion;
  humans: IncludeCriterion;
  vehicles: IncludeCriterion;
  empty: IncludeCriterion;
}

export interface DrawCriteria {
  animals: boolean;
  humans: boolean;
  vehicles: boolean;
}

export type ExportFormat = "csv" | "json" | "md-json";

export function createFilterCriteria(
  animals: IncludeCriterion,
  humans: IncludeCriterion,
  vehicles: IncludeCriterion,
  empty: IncludeCriterion,
): FilterCriteria {
  return { animals, humans, vehicles, empty };
}

export function createDrawCriteria(animals: boolean, humans: boolean, vehicles: boolean): DrawCriteria {
  return { animals, humans, vehicles };
}

/** Makes the window visible once the page is drawn. */
export function showup(): Promise<null> {
  return invoke<null>("showup");
}

/** Whether `path` names a folder. */
export function isDir(path: string): Promise<boolean> {
  return invoke<boolean>("is_dir", { path });
}

/** Whether the model file is there, and what to tell a user without one. */
export interface ModelStatus {
  found: boolean;
  fileName: string;
  /** The folder the file goes into; null when the back end knows no home folder. */
  folder: string | null;
  installCommand: string;
}

export function modelStatus(): Promise<ModelStatus> {
  return invoke<ModelStatus>("model_status");
}

/**
 * Starts a run over `path`; settles only when the whole run has ended. The scoring rule and the
 * engine are sent only when they are not the defaults, which the back end takes when none is given.
 */
export function process(
  path: string,
  confidenceThreshold: number,
  recursive: boolean,
  scoring: Scoring = DEFAULT_SCORING,
  engine: Engine = DEFAULT_ENGINE,
): Promise<null> {
  return invoke<null>("process", {
    path,
    confidenceThreshold,
    recursive,
    ...(scoring === DEFAULT_SCORING ? {} : { scoring }),
    ...(engine === DEFAULT_ENGINE ? {} : { engine }),
  });
}

/** Ends the run going on after the image in hand; its `process` call then rejects with "stopped". */
export function stopProcessing(): Promise<null> {
  return invoke<null>("stop_processing");
}

/** A run left unfinished, which choosing its folder with its settings continues. */
export interface UnfinishedRun {
  key: string;
  folder: string;
  confidenceThreshold: number;
  recursive: boolean;
  scoring: Scoring;
  /** The engine whose records the run holds; continuing it runs the same. */
  engine: Engine;
  done: number;
  total: number;
}

/** The unfinished run saved last, or null. */
export function unfinishedRun(): Promise<UnfinishedRun | null> {
  return invoke<UnfinishedRun | null>("unfinished_run");
}

/** Throws away the saved work of an unfinished run. */
export function discardRun(key: string): Promise<null> {
  return invoke<null>("discard_run", { key });
}

/** What the page keeps across starts. */
export interface Settings {
  confidenceThreshold: number;
  includeSubfolders: boolean;
  scoring: Scoring;
  engine: Engine;
  /** The folder processed last, where the folder picker opens beside; null before any. */
  lastFolder: string | null;
  /** Seconds between two photos of one sequence at most. */
  sequenceGap: number;
}

/** Seconds that make one sequence when the settings name none, and the most the host keeps. */
export const DEFAULT_SEQUENCE_GAP = 60;
export const MAX_SEQUENCE_GAP = 86_400;

/** The settings before any are kept, as the back end has them. */
export const DEFAULT_SETTINGS: Settings = {
  confidenceThreshold: 0.1,
  includeSubfolders: true,
  scoring: DEFAULT_SCORING,
  engine: DEFAULT_ENGINE,
  lastFolder: null,
  sequenceGap: DEFAULT_SEQUENCE_GAP,
};

/** The kept settings; what the answer leaves out (an older settings file) is the default. */
export async function getSettings(): Promise<Settings> {
  return { ...DEFAULT_SETTINGS, ...(await invoke<Partial<Settings>>("get_settings")) };
}

export function saveSettings(settings: Settings): Promise<null> {
  return invoke<null>("save_settings", { ...settings });
}

/** What the export screen says about the latest run (`run_summary`). */
export interface RunSummary {
  images: number;
  animals: number;
  humans: number;
  vehicles: number;
  empty: number;
  failed: number;
  /** Each file that could not be read: the reason in plain words, the library's own text as detail. */
  failures: { file: string; reason: string; detail: string | null }[];
  /** Files read with something to say, such as image data that ends early. */
  notes: { file: string; detail: string }[];
  confidenceThreshold: number;
  seconds: number;
  /** Photos checked on the review screen (kept across starts); absent from an older host. */
  checked?: number;
}

export function runSummary(): Promise<RunSummary> {
  return invoke<RunSummary>("run_summary");
}

/**
 * What an export writes: the detector's results as the run kept them (no keys: today's files,
 * byte for byte), or the checked results (`results: "checked"`), and either only from
 * `minConfidence` up.
 */
export interface ExportChoice {
  results?: "checked";
  minConfidence?: number;
}

export function createExport(format: ExportFormat, outputPath: string, choice: ExportChoice = {}): Promise<null> {
  return invoke<null>("export", { format, outputPath, ...choice });
}

/** The latest run per folder and over time, as the host sends it (lib/overview.ts reads it). */
export function runOverview(): Promise<unknown> {
  return invoke<unknown>("run_overview");
}

/** How many of the latest run's images an image-set export with `filterCriteria` and `choice` copies. */
export function imageSetCount(filterCriteria: FilterCriteria, choice: ExportChoice = {}): Promise<{ selected: number; total: number }> {
  return invoke<{ selected: number; total: number }>("image_set_count", { filterCriteria, ...choice });
}

/** Stops the image-set export going on after the images in hand; the copies made stay whole. */
export function cancelExport(): Promise<null> {
  return invoke<null>("cancel_export");
}

/** The latest run's records for the review screen, as the host sends them (lib/review.ts reads them). */
export function reviewRecords(): Promise<unknown> {
  return invoke<unknown>("review_records");
}

/** What `open_results` says of the batch file it loaded. */
export interface OpenedResults {
  /** The folder its paths are relative to. */
  folder: string;
  images: number;
  failed: number;
  /** Photos checked in earlier reviews of the same file. */
  checked: number;
}

/**
 * Loads a MegaDetector batch file with the folder its paths are relative to as the results to
 * review and export, in place of the latest run's.
 */
export function openResults(path: string, folder: string): Promise<OpenedResults> {
  return invoke<OpenedResults>("open_results", { path, folder });
}

/** Keeps the checks of the reviewed photos (null: unchecked again) in the host's journal. */
export function saveChecks(checks: SavedCheck[]): Promise<null> {
  return invoke<null>("save_checks", { checks });
}

/**
 * What the review learns of its photos after their records: `{ times, sizes }` by record
 * index, each capture time an EXIF text or null, each size `[width, height]` as shown or null
 * (lib/review.ts reads it).
 */
export function photoDetails(): Promise<unknown> {
  return invoke<unknown>("photo_details");
}

export function exportImageSet(
  outputPath: string,
  filterCriteria: FilterCriteria,
  drawCriteria: DrawCriteria,
  choice: ExportChoice = {},
): Promise<null> {
  return invoke<null>("export_image_set", { outputPath, filterCriteria, drawCriteria, ...choice });
}
