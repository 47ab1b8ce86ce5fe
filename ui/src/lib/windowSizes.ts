import type { Screen } from "../flow";

/** The window's size for each screen, in logical points; the settings screen is part of "folder". */
export const windowSizes: Record<Screen, { width: number; height: number }> = {
  folder: { width: 500, height: 300 },
  progress: { width: 500, height: 200 },
  export: { width: 600, height: 650 },
};
