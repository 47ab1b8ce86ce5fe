// The shell's own facilities: native dialogs and the window size.
import { invoke } from "./bridge";

/**
 * The folder picker, one folder only; null when cancelled. It opens in `folder` (home when
 * absent) and, given a `name`, offers it for a new folder.
 */
export function openFolder(folder?: string, name?: string): Promise<string | null> {
  return invoke<string | null>("shell:open_folder", { folder: folder ?? null, name: name ?? null });
}

/** The open dialog for one JSON file, in `folder` (home when absent); null when cancelled. */
export function openFile(folder?: string): Promise<string | null> {
  return invoke<string | null>("shell:open_file", { folder: folder ?? null });
}

/** The save dialog in `folder` (home when absent) with a suggested file name; null when cancelled. */
export function saveFile(defaultName: string, folder?: string): Promise<string | null> {
  return invoke<string | null>("shell:save_file", { defaultName, folder: folder ?? null });
}

/** Names `title` (the folder being processed) in the window's title; null gives the plain one. */
export function setTitle(title: string | null): void {
  invoke("shell:set_title", { title }).catch((err) => console.error("could not set the window's title", err));
}

/** How far the user may resize the window; without limits the size is fixed. */
export interface WindowLimits {
  minWidth: number;
  minHeight: number;
  maxWidth: number;
  maxHeight: number;
}

/** Sets the window's size in logical points. Failures only reach the console. */
export function setWindowSize(width: number, height: number, limits?: WindowLimits): void {
  invoke("shell:set_window_size", { width, height, ...limits }).catch((err) =>
    console.error("could not resize the window", err),
  );
}
