import type { Screen } from "../flow";
import type { WindowLimits } from "../shell";

/**
 * The window's size for each screen, in logical points; the settings screen is part of "folder".
 * A screen with limits may be resized by the user within them.
 */
export const windowSizes: Record<Screen, { width: number; height: number; limits?: WindowLimits }> = {
  folder: { width: 500, height: 300 },
  progress: { width: 500, height: 200 },
  export: { width: 600, height: 800 },
  review: { width: 1000, height: 700, limits: { minWidth: 800, minHeight: 560, maxWidth: 3840, maxHeight: 2160 } },
};
