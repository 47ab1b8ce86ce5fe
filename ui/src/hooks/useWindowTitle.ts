import { useEffect, useRef } from "react";
import { setTitle } from "../shell";

/** Names `title` in the window's title (the plain one for null), asking the shell only on a change. */
export function useWindowTitle(title: string | null): void {
  const shown = useRef<string | null>(null);
  useEffect(() => {
    if (shown.current === title) return;
    shown.current = title;
    setTitle(title);
  }, [title]);
}
