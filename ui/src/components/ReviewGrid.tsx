import { memo, useLayoutEffect, useMemo, useRef, useState } from "react";
import { keptBoxes, photoState, type PhotoCheck } from "../lib/checks";
import { gridColumns, gridRows, rowOf, thumbUrl, visibleRows, type CheckLookup, type ReviewRecord } from "../lib/review";
import { fileNameOf, folderOf } from "../lib/sequences";
import { ReviewPicture } from "./ReviewPicture";

const MIN_TILE = 180;
const GAP = 8;
const CAPTION = 22;
const OVERSCAN_ROWS = 2;

interface ReviewGridProps {
  records: ReviewRecord[];
  /** A new function whenever a check changes, so that the tiles are drawn again. */
  checks: CheckLookup;
  minConfidence: number;
  /** Each tile's sequence when the grid is grouped by sequence: a sequence starts a row. */
  groups: Int32Array | null;
  /** A new value brings the grid back to its top (another filter, order or grouping). */
  listKey: string;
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

const stateMarks = { unchecked: null, checked: "✓ Checked", changed: "✎ Changed" } as const;

interface TileProps {
  record: ReviewRecord;
  check: PhotoCheck | undefined;
  minConfidence: number;
  position: number;
  left: number;
  width: number;
  pictureHeight: number;
  pixelRatio: number;
  /** The number of photos shown of the sequence this tile starts, when it starts one of several; else 0. */
  sequenceSize: number;
  onOpen: (position: number) => void;
}

const ReviewTile = memo(function ReviewTile(props: TileProps) {
  const { record, check, minConfidence, position, left, width, pictureHeight, pixelRatio, sequenceSize, onOpen } = props;
  const state = photoState(record, check);
  const boxes = keptBoxes(record, check, minConfidence);
  const folder = folderOf(record.path);
  return (
    <button
      type="button"
      className="review-tile"
      data-index={record.index}
      data-state={record.failed ? undefined : state}
      style={{ width, left }}
      data-tip={record.path}
      onClick={() => onOpen(position)}
    >
      <span className="review-tile-picture" style={{ height: pictureHeight }}>
        {record.failed ? (
          <span className="review-unread">Could not be read</span>
        ) : (
          <ReviewPicture
            record={record}
            boxes={boxes}
            href={thumbUrl(record.index, Math.max(width, pictureHeight), pixelRatio)}
            frame={fitted(record, width, pictureHeight)}
          />
        )}
        {!record.failed && boxes.length === 0 && <span className="review-tile-empty">Empty</span>}
        {stateMarks[state] && <span className="review-tile-state">{stateMarks[state]}</span>}
        {sequenceSize > 0 && <span className="review-tile-sequence">Sequence of {sequenceSize}</span>}
      </span>
      <span className="review-tile-name">
        {folder && <span className="review-tile-folder">{folder}/</span>}
        <span className="review-tile-file">{fileNameOf(record.path)}</span>
      </span>
    </button>
  );
});

/**
 * The thumbnails in rows; only the rows in view (and a few around them) are in the document,
 * so a run of any size scrolls as lightly as a screenful.
 */
export const ReviewGrid = memo(function ReviewGrid(props: ReviewGridProps) {
  const { records, checks, minConfidence, groups, listKey, revealed, onOpen } = props;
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
  const rows = useMemo(() => gridRows(records.length, columns, groups), [records.length, columns, groups]);
  const { first, last } = visibleRows(view.top, view.height, rowHeight, rows.length, OVERSCAN_ROWS);

  // Another list starts at its top; a position handed back by the large view is scrolled to.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el) el.scrollTop = 0;
  }, [listKey]);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el || revealed === null || rowHeight <= 0 || rows.length === 0) return;
    const top = rowOf(rows, revealed) * rowHeight;
    if (top < el.scrollTop || top + rowHeight > el.scrollTop + el.clientHeight) {
      el.scrollTop = Math.max(0, top - (el.clientHeight - rowHeight) / 2);
    }
  }, [revealed, rows, rowHeight]);

  const pixelRatio = window.devicePixelRatio || 1;
  const rowElements = [];
  for (let row = first; row <= last; row++) {
    const start = rows[row];
    const end = row + 1 < rows.length ? rows[row + 1] : records.length;
    const tiles = [];
    for (let position = start; position < end; position++) {
      const record = records[position];
      let sequenceSize = 0;
      if (groups && (position === 0 || groups[position - 1] !== groups[position])) {
        let next = position + 1;
        while (next < records.length && groups[next] === groups[position]) next++;
        sequenceSize = next - position > 1 ? next - position : 0;
      }
      tiles.push(
        <ReviewTile
          key={record.index}
          record={record}
          check={checks(record.index)}
          minConfidence={minConfidence}
          position={position}
          left={(position - start) * (tileWidth + GAP)}
          width={tileWidth}
          pictureHeight={pictureHeight}
          pixelRatio={pixelRatio}
          sequenceSize={sequenceSize}
          onOpen={onOpen}
        />,
      );
    }
    rowElements.push(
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
        <div className="review-grid-space" style={{ height: rows.length * rowHeight }}>
          {rowElements}
        </div>
      )}
    </div>
  );
});
