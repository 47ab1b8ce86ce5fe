import { useState } from "react";
import type { RunSummary } from "../api";
import { friendlyEta } from "../lib/friendlyEta";
import "./RunSummaryBox.css";

/** The latest run in numbers, above the export cards; the failed files behind "Show". */
export function RunSummaryBox({ summary }: { summary: RunSummary | null }) {
  const [failuresShown, setFailuresShown] = useState(false);
  const [notesShown, setNotesShown] = useState(false);

  if (!summary) return null;
  const taken = Math.max(1, Math.round(summary.seconds));
  return (
    <div className="run-summary" role="status">
      <p className="run-summary-line">
        {summary.images} images processed: {summary.animals} with animals, {summary.humans} with humans,{" "}
        {summary.vehicles} with vehicles, {summary.empty} empty, {summary.failed} could not be read
        {summary.failed > 0 && (
          <button type="button" className="run-summary-toggle" onClick={() => setFailuresShown((v) => !v)}>
            {failuresShown ? "Hide" : "Show"}
          </button>
        )}
      </p>
      <p className="run-summary-line">
        Threshold {summary.confidenceThreshold}, time taken {friendlyEta(taken)}
      </p>
      {failuresShown && (
        <ul className="run-summary-failures">
          {summary.failures.map((f) => (
            <li key={f.file}>
              <span className="run-summary-file">{f.file}</span>: {f.reason}
              {f.detail && <span className="run-summary-detail">{f.detail}</span>}
            </li>
          ))}
        </ul>
      )}
      {summary.notes.length > 0 && (
        <p className="run-summary-line">
          {summary.notes.length === 1 ? "1 image was read with a note" : `${summary.notes.length} images were read with a note`}
          <button type="button" className="run-summary-toggle" onClick={() => setNotesShown((v) => !v)}>
            {notesShown ? "Hide" : "Show"}
          </button>
        </p>
      )}
      {notesShown && (
        <ul className="run-summary-failures run-summary-notes">
          {summary.notes.map((n) => (
            <li key={n.file}>
              <span className="run-summary-file">{n.file}</span>: {n.detail}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
