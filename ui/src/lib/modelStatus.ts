import type { ModelStatus } from "../api";

/** What the folder screen says while there is no model. */
export function missingModelText(status: ModelStatus): string {
  const where = status.folder ?? "the user data folder (~/.local/share/veldari-detector)";
  return `No model file found. Put ${status.fileName} into ${where}, or run: ${status.installCommand}`;
}
