import { useEffect, useLayoutEffect, useRef, useState } from "react";
import "./TipLayer.css";

// How long the pointer rests on an element before its tip shows.
const DELAY_MS = 450;
const GAP = 6;
const MARGIN = 4;

interface Shown {
  text: string;
  anchor: { left: number; top: number; bottom: number; width: number };
}

/**
 * The page's one tooltip, for the element under the pointer that has a `data-tip`. The page
 * uses no native tooltips (`title`): the web view keeps one on screen after its element is gone
 * until the pointer moves. This one goes with its element (the screen changing under a resting
 * pointer), and with a press, a key, a scroll or the pointer leaving the page.
 */
export function TipLayer() {
  const [shown, setShown] = useState<Shown | null>(null);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let target: Element | null = null;
    let timer: number | undefined;
    const hide = () => {
      window.clearTimeout(timer);
      timer = undefined;
      target = null;
      setShown(null);
    };
    const show = (el: Element) => {
      const text = el.getAttribute("data-tip");
      if (!text || !el.isConnected) return setShown(null);
      const r = el.getBoundingClientRect();
      setShown({ text, anchor: { left: r.left, top: r.top, bottom: r.bottom, width: r.width } });
    };
    const over = (event: PointerEvent) => {
      const el = event.target instanceof Element ? event.target.closest("[data-tip]") : null;
      if (el === target) return;
      hide();
      if (!el) return;
      target = el;
      timer = window.setTimeout(() => {
        timer = undefined;
        show(el);
      }, DELAY_MS);
    };
    // An element that leaves the document takes its tip along; one whose tip text changes
    // (the image in hand) shows the new text.
    const watcher = new MutationObserver(() => {
      if (!target) return;
      if (!target.isConnected) hide();
      else if (timer === undefined) show(target);
    });
    watcher.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["data-tip"] });
    const root = document.documentElement;
    document.addEventListener("pointerover", over);
    document.addEventListener("pointerdown", hide, true);
    document.addEventListener("keydown", hide, true);
    document.addEventListener("scroll", hide, true);
    document.addEventListener("wheel", hide, { capture: true, passive: true });
    root.addEventListener("pointerleave", hide);
    window.addEventListener("blur", hide);
    return () => {
      window.clearTimeout(timer);
      watcher.disconnect();
      document.removeEventListener("pointerover", over);
      document.removeEventListener("pointerdown", hide, true);
      document.removeEventListener("keydown", hide, true);
      document.removeEventListener("scroll", hide, true);
      document.removeEventListener("wheel", hide, { capture: true });
      root.removeEventListener("pointerleave", hide);
      window.removeEventListener("blur", hide);
    };
  }, []);

  // Below the element, or above it when there is no room below; always inside the window.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || !shown) return;
    const { width, height } = el.getBoundingClientRect();
    const { anchor } = shown;
    const centre = anchor.left + anchor.width / 2;
    const left = Math.max(MARGIN, Math.min(centre - width / 2, window.innerWidth - width - MARGIN));
    const below = anchor.bottom + GAP;
    const top = below + height <= window.innerHeight - MARGIN ? below : Math.max(MARGIN, anchor.top - GAP - height);
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
  }, [shown]);

  if (!shown) return null;
  return (
    <div className="tip" role="tooltip" ref={box}>
      {shown.text}
    </div>
  );
}
