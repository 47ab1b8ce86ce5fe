import { useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { CheckedBox, Rect } from "../lib/checks";
import { categoryNames, type CategoryId, type ReviewRecord } from "../lib/review";
import { BoxRects } from "./ReviewPicture";

interface BoxEditorProps {
  record: ReviewRecord;
  boxes: CheckedBox[];
  selected: number;
  href: string;
  /** Shown while `href` loads. */
  under: string;
  /** The category a box drawn now takes. */
  drawCategory: CategoryId;
  onSelect: (box: number) => void;
  /** A box moved or resized; its new frame in fractions of the picture. */
  onFrame: (box: number, rect: Rect) => void;
  onDraw: (rect: Rect) => void;
}

type Corner = "nw" | "ne" | "sw" | "se";

// `moved`: the pointer went further than a click's slop since it was pressed.
type Drag = { moved: boolean; rect: Rect } & (
  | { kind: "draw"; x0: number; y0: number }
  | { kind: "move"; box: number; x0: number; y0: number; from: Rect }
  | { kind: "resize"; box: number; corner: Corner; from: Rect }
);

/** Moves smaller than this many CSS pixels are a click, not a drag. */
const CLICK_SLOP = 3;
/** The side of a resize handle in CSS pixels. */
const HANDLE = 10;

/** A box's text: "Animal 93%", "Animal, drawn", with "rejected" for one left out. */
export function checkedBoxLabel(box: CheckedBox): string {
  const what = box.source === null ? `${categoryNames[box.category]}, drawn` : `${categoryNames[box.category]} ${Math.round(box.confidence * 100)}%`;
  return box.rejected ? `${what}, rejected` : what;
}

// The overlay a pointer event happened on (the event's element is the overlay or a box in it).
function overlayOf(event: ReactPointerEvent): SVGSVGElement {
  const target = event.currentTarget as SVGElement;
  return target instanceof SVGSVGElement ? target : (target.ownerSVGElement as SVGSVGElement);
}

function resized(from: Rect, corner: Corner, x: number, y: number): Rect {
  const left = corner === "nw" || corner === "sw" ? x : from.x;
  const right = corner === "ne" || corner === "se" ? x : from.x + from.width;
  const top = corner === "nw" || corner === "ne" ? y : from.y;
  const bottom = corner === "sw" || corner === "se" ? y : from.y + from.height;
  return { x: Math.min(left, right), y: Math.min(top, bottom), width: Math.abs(right - left), height: Math.abs(bottom - top) };
}

/**
 * The large view's picture with its boxes: a click selects a box, dragging it moves it, dragging
 * a corner of the selected box resizes it, dragging where there is no box draws a new one.
 */
export function BoxEditor({ record, boxes, selected, href, under, drawCategory, onSelect, onFrame, onDraw }: BoxEditorProps) {
  const area = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [drag, setDrag] = useState<Drag | null>(null);
  const w = record.width > 0 ? record.width : 4;
  const h = record.height > 0 ? record.height : 3;

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => setSize({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const scale = Math.min(size.width / w, size.height / h) || 0;
  const frame = { width: Math.round(w * scale), height: Math.round(h * scale) };

  // Fractions of the picture under the pointer, and the overlay's size on screen.
  const at = (event: ReactPointerEvent) => {
    const r = overlayOf(event).getBoundingClientRect();
    return {
      r,
      x: Math.min(1, Math.max(0, (event.clientX - r.left) / (r.width || 1))),
      y: Math.min(1, Math.max(0, (event.clientY - r.top) / (r.height || 1))),
    };
  };

  const begin = (event: ReactPointerEvent, start: (p: { x: number; y: number }) => Drag) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    overlayOf(event).setPointerCapture?.(event.pointerId);
    setDrag(start(at(event)));
  };

  const onPointerMove = (event: ReactPointerEvent) => {
    if (!drag) return;
    const p = at(event);
    const r = p.r;
    if (!drag.moved && drag.kind !== "resize") {
      if (Math.abs(p.x - drag.x0) * r.width < CLICK_SLOP && Math.abs(p.y - drag.y0) * r.height < CLICK_SLOP) return;
    }
    if (drag.kind === "draw") {
      const rect = { x: Math.min(drag.x0, p.x), y: Math.min(drag.y0, p.y), width: Math.abs(p.x - drag.x0), height: Math.abs(p.y - drag.y0) };
      setDrag({ ...drag, moved: true, rect });
    } else if (drag.kind === "move") {
      const x = Math.min(1 - drag.from.width, Math.max(0, drag.from.x + p.x - drag.x0));
      const y = Math.min(1 - drag.from.height, Math.max(0, drag.from.y + p.y - drag.y0));
      setDrag({ ...drag, moved: true, rect: { ...drag.from, x, y } });
    } else {
      setDrag({ ...drag, moved: true, rect: resized(drag.from, drag.corner, p.x, p.y) });
    }
  };

  const onPointerUp = (event: ReactPointerEvent) => {
    const done = drag;
    setDrag(null);
    if (!done) return;
    // A click where there is no box lets go of the selected one (the keys 1 to 3 then only
    // choose the category of the next box drawn).
    if (!done.moved && done.kind === "draw") onSelect(-1);
    if (!done.moved) return;
    const r = overlayOf(event).getBoundingClientRect();
    const big = done.rect.width * r.width >= CLICK_SLOP && done.rect.height * r.height >= CLICK_SLOP;
    if (done.kind === "draw") {
      if (big) onDraw(done.rect);
    } else if (big) onFrame(done.box, done.rect);
  };

  const handle = (HANDLE * w) / (frame.width || 1);
  const shown = (i: number, box: CheckedBox): Rect => (drag && drag.kind !== "draw" && drag.box === i ? drag.rect : box);
  const selectedBox = selected >= 0 && selected < boxes.length ? boxes[selected] : null;
  const order = boxes.map((_, i) => i).filter((i) => i !== selected);
  if (selectedBox) order.push(selected);

  return (
    <div className="review-editor" ref={area}>
      <div className="review-editor-frame" style={frame}>
        <img className="review-image" src={under} alt="" draggable={false} />
        <img className="review-image" src={href} alt="" draggable={false} />
        <svg
          className="review-overlay review-editor-overlay"
          viewBox={`0 0 ${w} ${h}`}
          preserveAspectRatio="none"
          role="img"
          aria-label={record.path}
          data-draw-category={drawCategory}
          onPointerDown={(e) => begin(e, (p) => ({ kind: "draw", moved: false, x0: p.x, y0: p.y, rect: { x: p.x, y: p.y, width: 0, height: 0 } }))}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={() => setDrag(null)}
        >
          {order.map((i) => {
            const box = boxes[i];
            const r = shown(i, box);
            const classes = ["review-box", "review-edit-box"];
            if (box.rejected) classes.push("review-box-rejected");
            if (box.source === null) classes.push("review-box-drawn");
            if (i === selected) classes.push("review-box-selected");
            return (
              <g
                key={i}
                className={classes.join(" ")}
                data-box={i}
                data-category={box.category}
                data-tip={checkedBoxLabel(box)}
                onPointerDown={(e) => {
                  onSelect(i);
                  begin(e, (p) => ({ kind: "move", moved: false, box: i, x0: p.x, y0: p.y, from: box, rect: box }));
                }}
              >
                <BoxRects box={r} w={w} h={h} colour={box.category} />
              </g>
            );
          })}
          {selectedBox &&
            (["nw", "ne", "sw", "se"] as Corner[]).map((corner) => {
              const r = shown(selected, selectedBox);
              const cx = (corner === "nw" || corner === "sw" ? r.x : r.x + r.width) * w;
              const cy = (corner === "nw" || corner === "ne" ? r.y : r.y + r.height) * h;
              return (
                <rect
                  key={corner}
                  className="review-handle"
                  data-corner={corner}
                  x={cx - handle / 2}
                  y={cy - handle / 2}
                  width={handle}
                  height={handle}
                  onPointerDown={(e) => begin(e, () => ({ kind: "resize", moved: false, box: selected, corner, from: selectedBox, rect: selectedBox }))}
                />
              );
            })}
          {drag?.kind === "draw" && drag.moved && (
            <g className="review-box review-box-draft">
              <BoxRects box={drag.rect} w={w} h={h} colour={drawCategory} />
            </g>
          )}
        </svg>
        {selectedBox && (
          <span
            className="review-editor-label"
            style={{ left: selectedBox.x * frame.width, top: (selectedBox.y + selectedBox.height) * frame.height }}
          >
            {checkedBoxLabel(selectedBox)}
          </span>
        )}
      </div>
    </div>
  );
}
