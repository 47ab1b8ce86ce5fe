import { useEffect } from "react";
import type { Screen } from "../flow";
import { windowSizes } from "../lib/windowSizes";
import { setWindowSize } from "../shell";

/** Sets the window to the screen's size every time the screen is drawn. */
export function useWindowSize(screen: Screen): void {
  useEffect(() => {
    const { width, height, limits } = windowSizes[screen];
    setWindowSize(width, height, limits);
  });
}
