import type { Screen } from "../flow";
import type { WindowLimits } from "../shell";

/**
 * The window's size for each screen, in logical points; the settings screen is part of "folder".
 * A screen with limits may be resized by the user within them. Every size and every minimum
 * fits a 1366x768 laptop screen with a desktop panel: at most 680 high.
 */
export const windowSizes: Record<Screen, { width: number; height: number; limits?: WindowLimits }> = {
  folder: { width: 500, height: 300 },
  progress: { width: 500, height: 200 },
  export: { width: 1000, height: 680, limits: { minWidth: 560, minHeight: 480, maxWidth: 3840, maxHeight: 2160 } },
  review: { width: 1000, height: 680, limits: { minWidth: 800, minHeight: 560, maxWidth: 3840, maxHeight: 2160 } },
};
