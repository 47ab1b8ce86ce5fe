import { useLayoutEffect, useRef, type RefObject } from "react";

/**
 * A ref that holds the value of the latest draw, for callbacks that run later (a host answer, a
 * dialog closing) and must see the current value rather than the one they were created with.
 */
export function useLatestRef<T>(value: T): RefObject<T> {
  const ref = useRef(value);
  // Written after the draw is committed and before any effect or later callback reads it.
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}
