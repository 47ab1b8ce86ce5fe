import { useEffect, useRef, type RefObject } from "react";

/**
 * A ref that is true while the component is shown. A host answer that comes back after the
 * component is gone checks it and does nothing: by then the screen it was asked for is gone.
 */
export function useShownRef(): RefObject<boolean> {
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return shown;
}
