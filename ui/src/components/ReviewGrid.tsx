import { useLayoutEffect, useRef, useState } from "react";
import { gridColumns, thumbUrl, visibleRows, type ReviewRecord } from "../lib/review";
import { ReviewPicture } from "./ReviewPicture";

const MIN_TILE = 180;
const GAP = 8;
const CAPTION = 22;
const OVERSCAN_ROWS = 2;

interface ReviewGridProps {
  records: ReviewRecord[];
  minConfidence: number;
  /** Position (in `records`) to bring into view, such as the one the large view showed last. */
  revealed: number | null;
  onOpen: (position: number) => void;
}

// The picture's size inside a tile's picture area, proportions kept.
function fitted(record: ReviewRecord, width: number, height: number) {
  const w = record.width > 0 ? record.width : 4;
  const h = record.height > 0 ? record.height : 3;
  const scale = Math.min(width / w, height / h);
  return { width: Math.round(w * scale), height: Math.round(h * scale) };
}

function fileName(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? path : path.slice(cut + 1);
}

/**
 * The thumbnails in rows; only the rows in view (and a few around them) are in the document,
 * so a run of any size scrolls as lightly as a screenful.
 */
export function ReviewGrid({ records, minConfidence, revealed, onOpen }: ReviewGridProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ width: 0, height: 0, top: 0 });

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView({ width: el.clientWidth, height: el.clientHeight, top: el.scrollTop });
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const columns = gridColumns(view.width, MIN_TILE, GAP);
  const tileWidth = Math.max(1, (view.width - GAP * (columns - 1)) / columns);
  const pictureHeight = Math.round((tileWidth * 3) / 4);
  const rowHeight = pictureHeight + CAPTION + GAP;
  const rowCount = Math.ceil(records.length / columns);
  const { first, last } = visibleRows(view.top, view.height, rowHeight, rowCount, OVERSCAN_ROWS);

  // A new list starts at its top; a position handed back by the large view is scrolled to.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = 0;
  }, [records]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || revealed === null || rowHeight <= 0) return;
    const top = Math.floor(revealed / columns) * rowHeight;
    if (top < el.scrollTop || top + rowHeight > el.scrollTop + el.clientHeight) {
      el.scrollTop = Math.max(0, top - (el.clientHeight - rowHeight) / 2);
    }
  }, [revealed, columns, rowHeight]);

  const pixelRatio = window.devicePixelRatio || 1;
  const rows = [];
  for (let row = first; row <= last; row++) {
    const tiles = [];
    for (let col = 0; col < columns; col++) {
      const position = row * columns + col;
      if (position >= records.length) break;
      const record = records[position];
      tiles.push(
        <button
          type="button"
          key={record.index}
          className="review-tile"
          data-index={record.index}
          style={{ width: tileWidth, left: col * (tileWidth + GAP) }}
          data-tip={record.path}
          onClick={() => onOpen(position)}
        >
          <span className="review-tile-picture" style={{ height: pictureHeight }}>
            {record.failed ? (
              <span className="review-unread">Could not be read</span>
            ) : (
              <ReviewPicture
                record={record}
                href={thumbUrl(record.index, Math.max(tileWidth, pictureHeight), pixelRatio)}
                minConfidence={minConfidence}
                frame={fitted(record, tileWidth, pictureHeight)}
              />
            )}
          </span>
          <span className="review-tile-name">{fileName(record.path)}</span>
        </button>,
      );
    }
    rows.push(
      <div className="review-row" key={row} data-row={row} style={{ top: row * rowHeight, height: rowHeight - GAP }}>
        {tiles}
      </div>,
    );
  }

  return (
    <div
      className="review-grid"
      ref={scroller}
      onScroll={(e) => {
        const top = e.currentTarget.scrollTop;
        setView((v) => (v.top === top ? v : { ...v, top }));
      }}
    >
      {records.length === 0 ? (
        <p className="review-none">No photos match.</p>
      ) : (
        <div className="review-grid-space" style={{ height: rowCount * rowHeight }}>
          {rows}
        </div>
      )}
    </div>
  );
}
