import { useEffect, useRef } from "react";
import type { CheckedBox, PhotoState, Rect } from "../lib/checks";
import { categoryNames, imageUrl, thumbUrl, type CategoryId, type ReviewRecord } from "../lib/review";
import type { ReviewAction } from "../lib/reviewKeys";
import { fileNameOf, folderOf } from "../lib/sequences";
import { BoxEditor } from "./BoxEditor";
import { BoxLegend } from "./BoxLegend";

interface ReviewViewerProps {
  record: ReviewRecord;
  boxes: CheckedBox[];
  state: PhotoState;
  selected: number;
  drawCategory: CategoryId;
  /** The photo's place in the list the view steps through. */
  position: number;
  total: number;
  /** The photo's place in its sequence, and the sequence's size. */
  sequence: { position: number; size: number };
  /** Photos checked of those that can be. */
  checked: number;
  checkable: number;
  canUndo: boolean;
  canRedo: boolean;
  /** A line about the last key, such as that no unchecked photo is left. */
  note: string | null;
  onAction: (action: ReviewAction) => void;
  onSelect: (box: number) => void;
  onFrame: (box: number, rect: Rect) => void;
  onDraw: (rect: Rect) => void;
}

const stateTexts: Record<PhotoState, string> = { unchecked: "Unchecked", checked: "Checked", changed: "Checked, changed" };

const categories: CategoryId[] = [1, 2, 3];

/** One photo large, with its boxes to check and correct; the screen handles the keys. */
export function ReviewViewer(props: ReviewViewerProps) {
  const { record, boxes, state, selected, drawCategory, position, total, sequence, canUndo, canRedo, note, onAction } = props;
  const { checked, checkable } = props;
  const folder = folderOf(record.path);
  const root = useRef<HTMLDivElement>(null);
  // Keys go to the view, not to the tile that opened it (Space or Enter would press it again).
  useEffect(() => root.current?.focus(), []);
  // Buttons take no focus from a click, so that the next Space is the view's key, not a press.
  const button = (action: ReviewAction, label: string, disabled = false, hint?: string) => (
    <button
      type="button"
      data-action={action}
      disabled={disabled}
      data-tip={hint}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => onAction(action)}
    >
      {label}
    </button>
  );
  return (
    <div className="review-viewer" role="dialog" aria-label="Large view" tabIndex={-1} ref={root}>
      <div className="review-viewer-bar">
        {button("previous", "Previous", position <= 0)}
        <span className="review-viewer-path" data-tip={record.path}>
          {folder && <span className="review-tile-folder">{folder}/</span>}
          {fileNameOf(record.path)}
        </span>
        <BoxLegend />
        <span className="review-viewer-state" data-state={state}>
          {stateTexts[state]}
        </span>
        {sequence.size > 1 && (
          <span className="review-viewer-sequence">
            Sequence {sequence.position + 1} of {sequence.size}
          </span>
        )}
        <span className="review-viewer-count">
          {position + 1} / {total}
        </span>
        {button("next", "Next", position >= total - 1)}
        {button("help", "?", false, "Keys (?)")}
        {button("close", "Close")}
      </div>
      {record.detail && <p className="review-detail">{record.detail}</p>}
      <div className="review-viewer-picture">
        {record.failed ? (
          <p className="review-unread">Could not be read{record.error ? `: ${record.error}` : ""}</p>
        ) : (
          <BoxEditor
            key={record.index}
            record={record}
            boxes={boxes}
            selected={selected}
            href={imageUrl(record.index)}
            under={thumbUrl(record.index, 256)}
            drawCategory={drawCategory}
            onSelect={props.onSelect}
            onFrame={props.onFrame}
            onDraw={props.onDraw}
          />
        )}
      </div>
      <div className="review-viewer-actions">
        {button("confirmPhoto", "Confirm and next", record.failed, "Space")}
        {button("markEmpty", "Empty", record.failed, "E")}
        {button("nextUnchecked", "Next unchecked", false, "N")}
        {sequence.size > 1 && button("confirmSequence", "Confirm sequence", false, "Shift+Space")}
        {sequence.size > 1 && button("emptySequence", "Sequence empty", false, "Shift+E")}
        <span className="review-viewer-draw" role="group" aria-label="Category">
          {categories.map((c) => (
            <button
              type="button"
              key={c}
              data-action={`category${c}`}
              aria-pressed={drawCategory === c}
              data-tip={String(c)}
              onMouseDown={(e) => e.preventDefault()}
              onClick={() => onAction(`category${c}`)}
            >
              {c} {categoryNames[c]}
            </button>
          ))}
        </span>
        <span className="review-viewer-checked">
          {checked} of {checkable} checked
        </span>
        {button("undo", "Undo", !canUndo, "Ctrl+Z")}
        {button("redo", "Redo", !canRedo, "Ctrl+Shift+Z")}
        {note && (
          <span className="review-viewer-note" role="status">
            {note}
          </span>
        )}
      </div>
    </div>
  );
}
