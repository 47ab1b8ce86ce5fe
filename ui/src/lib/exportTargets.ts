// Where the export dialogs start and what they suggest: the processed folder's parent, and
// names made from the folder's own name.

/** The last component of `folder` ("/data/survey-3/" gives "survey-3"). */
export function folderName(folder: string): string {
  const parts = folder.split("/").filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : "";
}

/** The folder that holds `folder` ("/" for a folder just below the root). */
export function parentFolder(folder: string): string {
  const parts = folder.split("/").filter((p) => p !== "");
  if (parts.length <= 1) return "/";
  return "/" + parts.slice(0, -1).join("/");
}

export type ExportTarget = "csv" | "json" | "md-json" | "image-dir";

const SUFFIXES: Record<ExportTarget, string> = {
  csv: "-detections.csv",
  json: "-detections.json",
  "md-json": "-megadetector.json",
  "image-dir": "-selected",
};

/** The suggested file or folder name for an export of a run over `folder`. */
export function suggestedName(folder: string, target: ExportTarget): string {
  return (folderName(folder) || "results") + SUFFIXES[target];
}
