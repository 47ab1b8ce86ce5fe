import { useCallback, useEffect, useMemo, useState } from "react";
import { reviewRecords } from "../api";
import { useWindowSize } from "../hooks/useWindowSize";
import { filterCounts, filterRecords, readReviewRun, reviewFilters, type ReviewFilter, type ReviewRun } from "../lib/review";
import { BoxLegend } from "./BoxLegend";
import { ReviewGrid } from "./ReviewGrid";
import { ReviewViewer } from "./ReviewViewer";
import "./ReviewScreen.css";

interface ReviewScreenProps {
  onBack: () => void;
}

/** The latest run's photos with their boxes, by what was found and how sure the detector was. */
export function ReviewScreen({ onBack }: ReviewScreenProps) {
  useWindowSize("review");
  const [run, setRun] = useState<ReviewRun | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [filter, setFilter] = useState<ReviewFilter>("all");
  // None: the run's own threshold, the lowest the slider goes.
  const [chosenConfidence, setChosenConfidence] = useState<number | null>(null);
  const [open, setOpen] = useState<number | null>(null);
  const [revealed, setRevealed] = useState<number | null>(null);

  useEffect(() => {
    let shown = true;
    reviewRecords().then(
      (value) => shown && setRun(readReviewRun(value)),
      (err: unknown) => shown && setLoadError(typeof err === "string" ? err : "The results could not be loaded."),
    );
    return () => {
      shown = false;
    };
  }, []);

  const threshold = run?.confidenceThreshold ?? 0;
  const minConfidence = Math.max(threshold, chosenConfidence ?? threshold);
  const records = useMemo(() => run?.records ?? [], [run]);
  const counts = useMemo(() => filterCounts(records, minConfidence), [records, minConfidence]);
  const shownRecords = useMemo(() => filterRecords(records, filter, minConfidence), [records, filter, minConfidence]);

  const close = useCallback(() => {
    setRevealed(open);
    setOpen(null);
  }, [open]);

  return (
    <div className="review">
      <div className="review-bar">
        <div className="review-filters" role="group" aria-label="Show">
          {reviewFilters.map((f) => (
            <button
              type="button"
              key={f.id}
              className="review-filter"
              aria-pressed={filter === f.id}
              data-filter={f.id}
              onClick={() => {
                setFilter(f.id);
                setOpen(null);
                setRevealed(null);
              }}
            >
              {f.label} <span className="review-count">{counts[f.id]}</span>
            </button>
          ))}
        </div>
        <BoxLegend />
        <label className="review-confidence">
          <span>Confidence ≥ {minConfidence.toFixed(2)}</span>
          <input
            type="range"
            min={threshold}
            max={1}
            step={0.01}
            value={minConfidence}
            aria-label="Confidence"
            onChange={(e) => setChosenConfidence(Number(e.currentTarget.value))}
          />
        </label>
        <button type="button" className="review-back" onClick={onBack}>
          Back
        </button>
      </div>
      {loadError ? (
        <p className="review-none">{loadError}</p>
      ) : run === null ? (
        <p className="review-none">Loading…</p>
      ) : (
        <ReviewGrid records={shownRecords} minConfidence={minConfidence} revealed={revealed} onOpen={setOpen} />
      )}
      {open !== null && open < shownRecords.length && (
        <ReviewViewer records={shownRecords} position={open} minConfidence={minConfidence} onMove={setOpen} onClose={close} />
      )}
    </div>
  );
}
