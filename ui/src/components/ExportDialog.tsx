import { useEffect, useRef, useState } from "react";
import PulseLoader from "react-spinners/PulseLoader";
import {
  cancelExport,
  createDrawCriteria,
  createExport,
  createFilterCriteria,
  exportImageSet,
  imageSetCount,
  IncludeCriteria,
  runSummary,
  type IncludeCriterion,
  type RunSummary,
} from "../api";
import { listen, type ExportProgress } from "../bridge";
import { useLatestRef } from "../hooks/useLatestRef";
import { useShownRef } from "../hooks/useShownRef";
import { useWindowSize } from "../hooks/useWindowSize";
import { openFolder, saveFile } from "../shell";
import { defaultResults, exportChoice, exportConfidenceProblem, type ResultsKind } from "../lib/exportChoice";
import { parentFolder, suggestedName } from "../lib/exportTargets";
import { OverviewBox } from "./OverviewBox";
import { RunSummaryBox } from "./RunSummaryBox";
import "./ExportDialog.css";

export type FormatId = "csv" | "json" | "md-json" | "image-dir";

export const formatTypes: { id: FormatId; title: string; description: string }[] = [
  {
    id: "csv",
    title: "Veldari CSV",
    description:
      "Comma Separated Values (CSV) file containing a row for each detection from each in the dataset. Recommended for use with Excel, R, etc.",
  },
  {
    id: "json",
    title: "Veldari JSON",
    description:
      "JavaScript Object Notation (JSON) file containing a row for each detection from each in the dataset. Recommended for use with Python, R, etc.",
  },
  {
    id: "md-json",
    title: "MegaDetector JSON",
    description: "Batch output format read by Timelapse and other camera-trap tools.",
  },
  {
    id: "image-dir",
    title: "Image Directory",
    description:
      "Directory containing images from the dataset, optionally including or excluding particular classes and optionally with detections drawn on.",
  },
];

type FilterKey = "animals" | "humans" | "vehicles" | "empty";
type Filters = Record<FilterKey, IncludeCriterion>;

const filterRows: { key: FilterKey; label: string }[] = [
  { key: "animals", label: "Animals" },
  { key: "humans", label: "Humans" },
  { key: "vehicles", label: "Vehicles" },
  { key: "empty", label: "Empty" },
];

const filterColumns: { value: IncludeCriterion; label: string }[] = [
  { value: IncludeCriteria.Include, label: "Include" },
  { value: IncludeCriteria.Intersect, label: "Union" },
  { value: IncludeCriteria.Exclude, label: "Exclude" },
];

const initialFilters: Filters = {
  animals: IncludeCriteria.Include,
  humans: IncludeCriteria.Intersect,
  vehicles: IncludeCriteria.Intersect,
  empty: IncludeCriteria.Intersect,
};

// The dialogs open beside the processed folder, with names made from its own.
async function chooseTarget(id: FormatId, folder: string): Promise<string | null> {
  const where = folder ? parentFolder(folder) : undefined;
  if (id === "image-dir") return openFolder(where, suggestedName(folder, id));
  return saveFile(suggestedName(folder, id), where);
}

interface ExportDialogProps {
  /** The folder the run processed. */
  folder: string;
  /** How many images the run found; with none there is nothing to export. */
  imageCount: number;
  /** Folders or files that could not be read and were left out of the run. */
  skipped: string[];
  resetApp: () => void;
  /** Opens the review screen over the same results. */
  onReview: () => void;
  /** The review slider's value, offered as the exports' confidence; null when it was not moved. */
  reviewConfidence?: number | null;
}

function ImageSetProgress({ current, total }: ExportProgress) {
  const percent = total > 0 ? Math.min(100, Math.max(0, (current / total) * 100)) : 100;
  return (
    <span className="export-progress">
      <span
        className="export-progress-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={total}
        aria-valuenow={current}
      >
        <span className="export-progress-bar" style={{ width: `${percent}%` }} />
      </span>
      <span className="export-progress-count">
        {current} of {total} images
      </span>
    </span>
  );
}

const resultsChoices: { value: ResultsKind; label: string }[] = [
  { value: "checked", label: "Checked results" },
  { value: "detector", label: "Detector results" },
];

export function ExportDialog({ folder, imageCount, skipped, resetApp, onReview, reviewConfidence = null }: ExportDialogProps) {
  const [filters, setFilters] = useState<Filters>(initialFilters);
  const [drawBoxes, setDrawBoxes] = useState(true);
  const drawRef = useLatestRef(drawBoxes);
  const [inProgress, setInProgress] = useState<ReadonlySet<FormatId>>(new Set());
  const filtersRef = useLatestRef(filters);
  // Cards whose dialog is open: a second press (a double click) must not open a second dialog,
  // whose export would share the card's busy state with the first.
  const choosing = useRef(new Set<FormatId>());
  // A dialog that answers after "New Run" starts nothing: the results may be another run's by then.
  const shown = useShownRef();
  // The image-set export's count, from its first event until its call settles.
  const [imageProgress, setImageProgress] = useState<ExportProgress | null>(null);
  const imageSetRunning = useRef(false);
  // The run in numbers: shown above the cards, its threshold and checked photos for the choices.
  const [summary, setSummary] = useState<RunSummary | null>(null);
  const checked = summary?.checked ?? 0;
  const runThreshold = summary?.confidenceThreshold ?? 0;
  // Each card's choice once the user made one; until then checked results when there are any.
  const [results, setResults] = useState<Partial<Record<FormatId, ResultsKind>>>({});
  const resultsOf = (id: FormatId) => results[id] ?? defaultResults(checked);
  // The confidence from which the exports take detections: on when the review slider was moved.
  const [confidenceOn, setConfidenceOn] = useState(reviewConfidence !== null);
  const [confidenceText, setConfidenceText] = useState<string | null>(reviewConfidence === null ? null : String(reviewConfidence));
  const shownConfidence = confidenceText ?? String(runThreshold);
  const confidenceProblem = confidenceOn && summary ? exportConfidenceProblem(shownConfidence, runThreshold) : null;
  const choiceRef = useLatestRef({ resultsOf, confidence: confidenceOn ? shownConfidence : null });

  useEffect(() => {
    let live = true;
    runSummary().then(
      (s) => live && setSummary(s),
      (err) => console.error("the run's summary could not be read", err),
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(
    () =>
      listen("export-progress", (progress) => {
        if (imageSetRunning.current) setImageProgress(progress);
      }),
    [],
  );

  // How many images the current choice copies (of the checked or the detector's results, from
  // the confidence chosen), asked again whenever it changes; an answer for an earlier choice is
  // dropped.
  const [chosenCount, setChosenCount] = useState<{ selected: number; total: number } | null>(null);
  const imageResults = resultsOf("image-dir");
  const imageConfidence = confidenceOn && confidenceProblem === null ? shownConfidence : null;
  useEffect(() => {
    if (imageCount === 0) return;
    let current = true;
    imageSetCount(
      createFilterCriteria(filters.animals, filters.humans, filters.vehicles, filters.empty),
      exportChoice(imageResults, imageConfidence),
    ).then(
      (count) => current && setChosenCount(count),
      (err) => {
        console.error("the image set could not be counted", err);
        if (current) setChosenCount(null);
      },
    );
    return () => {
      current = false;
    };
  }, [filters, imageCount, imageResults, imageConfidence]);

  useWindowSize("export");

  const startExport = async (id: FormatId) => {
    if (choosing.current.has(id)) return;
    choosing.current.add(id);
    let target: string | null;
    try {
      target = await chooseTarget(id, folder);
    } catch (err) {
      console.error("dialog failed", err);
      return;
    } finally {
      choosing.current.delete(id);
    }
    if (!shown.current || typeof target !== "string" || target === "") return;

    setInProgress((set) => new Set(set).add(id));
    console.log("Exporting", id);
    let call: Promise<unknown>;
    const { resultsOf: kind, confidence } = choiceRef.current;
    const choice = exportChoice(kind(id), confidence);
    if (id === "image-dir") {
      imageSetRunning.current = true;
      setImageProgress(null);
      const f = filtersRef.current;
      call = exportImageSet(
        target,
        createFilterCriteria(f.animals, f.humans, f.vehicles, f.empty),
        createDrawCriteria(drawRef.current, drawRef.current, drawRef.current),
        choice,
      );
    } else {
      call = createExport(id, target, choice);
    }
    // The back end's message boxes report the outcome; the page only waits for it.
    call
      .catch(() => undefined)
      .finally(() => {
        console.log("Exported", id);
        if (id === "image-dir") {
          imageSetRunning.current = false;
          setImageProgress(null);
        }
        setInProgress((set) => {
          const next = new Set(set);
          next.delete(id);
          return next;
        });
      });
  };

  return (
    <div className="export">
      <div className="export-body">
        {imageCount === 0 && (
          <p className="export-empty" role="status">
            No JPEG or PNG images were found in {folder}.
          </p>
        )}
        {skipped.length > 0 && (
          <div className="export-skipped" role="alert">
            <p>
              {skipped.length === 1
                ? "1 folder or file could not be read and was left out of the run:"
                : `${skipped.length} folders or files could not be read and were left out of the run:`}
            </p>
            <ul>
              {skipped.map((reason) => (
                <li key={reason}>{reason}</li>
              ))}
            </ul>
          </div>
        )}
        {imageCount > 0 && (
          <div className="export-top">
            <RunSummaryBox summary={summary} />
            <OverviewBox />
          </div>
        )}
        {imageCount > 0 && summary && (
          <div className="export-confidence">
            <label>
              <input type="checkbox" checked={confidenceOn} onChange={(e) => setConfidenceOn(e.currentTarget.checked)} />
              Only detections at confidence
            </label>
            <input
              type="text"
              inputMode="decimal"
              className="export-confidence-field"
              aria-label="Export confidence"
              value={shownConfidence}
              disabled={!confidenceOn}
              aria-invalid={confidenceProblem !== null}
              onChange={(e) => setConfidenceText(e.currentTarget.value)}
            />
            <span>and above</span>
            {confidenceProblem && (
              <p className="export-confidence-problem" role="alert">
                {confidenceProblem}
              </p>
            )}
          </div>
        )}
        {imageCount > 0 && formatTypes.map((format) => (
          <div className="export-card" key={format.id} data-format={format.id}>
            <div className="export-card-body">
              <h2>{format.title}</h2>
              <p className="export-description">{format.description}</p>
              {checked > 0 && (
                <div className="export-results" role="radiogroup" aria-label={`${format.title} results`}>
                  {resultsChoices.map((choice) => (
                    <label key={choice.value}>
                      <input
                        type="radio"
                        name={`results-${format.id}`}
                        value={choice.value}
                        checked={resultsOf(format.id) === choice.value}
                        onChange={() => setResults((r) => ({ ...r, [format.id]: choice.value }))}
                      />
                      {choice.value === "checked" ? `${choice.label} (${checked} photos checked)` : choice.label}
                    </label>
                  ))}
                </div>
              )}
              {format.id === "image-dir" && (
                <table className="filter-table">
                  <thead>
                    <tr>
                      <th />
                      {filterColumns.map((column) => (
                        <th key={column.value}>{column.label}</th>
                      ))}
                    </tr>
                  </thead>
                  <tbody>
                    {filterRows.map((row) => (
                      <tr key={row.key}>
                        <th scope="row">{row.label}</th>
                        {filterColumns.map((column) => {
                          const checked = filters[row.key] === column.value;
                          return (
                            <td key={column.value}>
                              <input
                                type="radio"
                                name={`filter-${row.key}`}
                                value={column.value}
                                aria-label={`${row.label} ${column.label}`}
                                checked={checked}
                                disabled={row.key === "animals" && column.value === IncludeCriteria.Exclude && checked}
                                onChange={() => setFilters((f) => ({ ...f, [row.key]: column.value }))}
                              />
                            </td>
                          );
                        })}
                      </tr>
                    ))}
                  </tbody>
                </table>
              )}
              {format.id === "image-dir" && (
                <div className="image-set-choice">
                  <label className="draw-boxes">
                    <input type="checkbox" checked={drawBoxes} onChange={(e) => setDrawBoxes(e.target.checked)} />
                    <span>Draw boxes</span>
                  </label>
                  <span className="image-set-count" role="status">
                    {chosenCount ? `${chosenCount.selected} of ${chosenCount.total} images` : ""}
                  </span>
                </div>
              )}
            </div>
            <div className="export-card-action">
              {inProgress.has(format.id) ? (
                <>
                  <span className="export-busy" role="status" aria-label={`Exporting ${format.title}`}>
                    {format.id === "image-dir" && imageProgress ? (
                      <ImageSetProgress {...imageProgress} />
                    ) : (
                      <PulseLoader size={11} color="var(--color-accent)" />
                    )}
                  </span>
                  {format.id === "image-dir" && (
                    <button
                      type="button"
                      className="export-cancel"
                      onClick={() => void cancelExport().catch((err) => console.error("cancel failed", err))}
                    >
                      Cancel
                    </button>
                  )}
                </>
              ) : (
                <button
                  type="button"
                  className="action-button"
                  disabled={confidenceProblem !== null}
                  onClick={() => void startExport(format.id)}
                >
                  Export
                </button>
              )}
            </div>
          </div>
        ))}
      </div>
      {/* Always in view, however long the screen's content. */}
      <div className="export-footer">
        {imageCount > 0 && (
          <button type="button" className="review-open" onClick={onReview}>
            Review
          </button>
        )}
        <button type="button" className="new-run" onClick={resetApp}>
          New Run
        </button>
      </div>
    </div>
  );
}
