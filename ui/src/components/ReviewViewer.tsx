import { useEffect } from "react";
import { imageUrl, thumbUrl, type ReviewRecord } from "../lib/review";
import { BoxLegend } from "./BoxLegend";
import { ReviewPicture } from "./ReviewPicture";

interface ReviewViewerProps {
  records: ReviewRecord[];
  position: number;
  minConfidence: number;
  onMove: (position: number) => void;
  onClose: () => void;
}

/** One photo large, with its boxes and its path; arrow keys step through the list, Escape closes. */
export function ReviewViewer({ records, position, minConfidence, onMove, onClose }: ReviewViewerProps) {
  const record = records[position];
  const hasPrevious = position > 0;
  const hasNext = position < records.length - 1;

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
      else if (event.key === "ArrowLeft" && hasPrevious) onMove(position - 1);
      else if (event.key === "ArrowRight" && hasNext) onMove(position + 1);
      else return;
      event.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [position, hasPrevious, hasNext, onMove, onClose]);

  if (!record) return null;
  return (
    <div className="review-viewer" role="dialog" aria-label="Large view">
      <div className="review-viewer-bar">
        <button type="button" onClick={() => onMove(position - 1)} disabled={!hasPrevious}>
          Previous
        </button>
        <span className="review-viewer-path" data-tip={record.path}>
          {record.path}
        </span>
        <BoxLegend />
        <span className="review-viewer-count">
          {position + 1} / {records.length}
        </span>
        <button type="button" onClick={() => onMove(position + 1)} disabled={!hasNext}>
          Next
        </button>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
      {record.detail && <p className="review-detail">{record.detail}</p>}
      <div className="review-viewer-picture">
        {record.failed ? (
          <p className="review-unread">Could not be read{record.error ? `: ${record.error}` : ""}</p>
        ) : (
          <ReviewPicture
            key={record.index}
            record={record}
            href={imageUrl(record.index)}
            under={thumbUrl(record.index, 256)}
            minConfidence={minConfidence}
          />
        )}
      </div>
    </div>
  );
}
