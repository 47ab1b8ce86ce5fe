import { useCallback, useEffect, useMemo, useState } from "react";
import { MAX_SEQUENCE_GAP, photoDetails, reviewRecords, saveChecks } from "../api";
import { useLatestRef } from "../hooks/useLatestRef";
import { useWindowSize } from "../hooks/useWindowSize";
import { CheckBook, type CheckUpdate } from "../lib/checkBook";
import {
  boxesOf,
  confirmBox,
  confirmPhoto,
  deleteBox,
  drawBox,
  fromWire,
  markEmpty,
  photoState,
  rejectBox,
  setCategory,
  setFrame,
  toWire,
  type PhotoCheck,
  type Rect,
} from "../lib/checks";
import { CheckSaver } from "../lib/checkSaver";
import { rejectionText } from "../lib/rejection";
import {
  filterCounts,
  readPhotoDetails,
  readReviewRun,
  reviewFilters,
  shows,
  stateFilters,
  type CategoryId,
  type CheckLookup,
  type ReviewFilter,
  type ReviewRecord,
  type ReviewRun,
  type StateFilter,
  withSizes,
} from "../lib/review";
import { actionFor, typingInto, type ReviewAction } from "../lib/reviewKeys";
import {
  findSequences,
  groupBySequence,
  orderPositions,
  reviewOrders,
  type ReviewOrder,
} from "../lib/sequences";
import { BoxLegend } from "./BoxLegend";
import { Notice } from "./Notice";
import { ReviewGrid } from "./ReviewGrid";
import { ReviewHelp } from "./ReviewHelp";
import { ReviewViewer } from "./ReviewViewer";
import "./ReviewScreen.css";

interface ReviewScreenProps {
  onBack: () => void;
  /** The slider's value (null: the run's own threshold); the root keeps it for the exports. */
  confidence: number | null;
  onConfidence: (value: number) => void;
  /** Seconds between two photos of one sequence at most (a setting). */
  sequenceGap: number;
  onSequenceGap: (seconds: number) => void;
}

/** The records as loaded, with the checks made in earlier reviews. */
interface Loaded {
  run: ReviewRun;
  book: CheckBook;
  /** A record's position by its index. */
  positions: Map<number, number>;
}

function load(run: ReviewRun): Loaded {
  const positions = new Map(run.records.map((r, p) => [r.index, p]));
  const saved: [number, PhotoCheck][] = [];
  for (const { index, check } of run.checks) {
    const p = positions.get(index);
    const record = p === undefined ? undefined : run.records[p];
    const read = record && !record.failed ? fromWire(record, check) : null;
    if (read) saved.push([index, read]);
    else console.warn(`the saved check of photo ${index} does not fit its record and is left out`);
  }
  return { run, book: new CheckBook(saved), positions };
}

/** What the large view steps through: positions in the records, fixed when it opens. */
interface Viewing {
  list: number[];
  at: number;
  /** The checks' version when it opened: the grid and its counts, hidden under it, wait till it closes. */
  since: number;
}

const noTimes: (number | null)[] = [];

/** The latest run's photos with their boxes, to look through and to check. */
export function ReviewScreen({ onBack, confidence, onConfidence, sequenceGap, onSequenceGap }: ReviewScreenProps) {
  useWindowSize("review");
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [times, setTimes] = useState<(number | null)[]>(noTimes);
  const [filter, setFilter] = useState<ReviewFilter>("all");
  const [stateFilter, setStateFilter] = useState<StateFilter>("any");
  const [order, setOrder] = useState<ReviewOrder>("name");
  const [grouped, setGrouped] = useState(false);
  const [gapText, setGapText] = useState(String(sequenceGap));
  const [viewing, setViewing] = useState<Viewing | null>(null);
  const [revealed, setRevealed] = useState<number | null>(null);
  const [helpShown, setHelpShown] = useState(false);
  const [selected, setSelected] = useState(0);
  const [drawCategory, setDrawCategory] = useState<CategoryId>(1);
  const [note, setNote] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [version, setVersion] = useState(0);
  const onConfidenceRef = useLatestRef(onConfidence);
  const confidenceRef = useLatestRef(confidence);

  const saver = useMemo(
    () =>
      new CheckSaver(
        saveChecks,
        (reason) => {
          console.warn("checks could not be saved", reason);
          setSaveError(
            `Checks could not be saved: ${rejectionText(reason, "the application gave no reason")}. ` +
              "They are kept here and saved again with the next check.",
          );
        },
        () => setSaveError(null),
      ),
    [],
  );

  useEffect(() => {
    let shown = true;
    reviewRecords().then(
      (value) => {
        if (!shown) return;
        const next = load(readReviewRun(value));
        setLoaded(next);
        // Where the slider starts is what the exports offer too.
        const start = next.run.startConfidence;
        if (confidenceRef.current === null && start !== null && start > next.run.confidenceThreshold) {
          onConfidenceRef.current(start);
        }
        photoDetails().then(
          (answer) => {
            if (!shown) return;
            const details = readPhotoDetails(next.run.records, answer);
            setTimes(details.times);
            const records = withSizes(next.run.records, details);
            if (records !== next.run.records) setLoaded({ ...next, run: { ...next.run, records } });
          },
          (err: unknown) => console.warn("the photos' details could not be read", err),
        );
      },
      (err: unknown) => shown && setLoadError(typeof err === "string" ? err : "The results could not be loaded."),
    );
    return () => {
      shown = false;
    };
  }, [onConfidenceRef, confidenceRef]);

  const records = useMemo(() => loaded?.run.records ?? [], [loaded]);
  const book = loaded?.book ?? null;
  const threshold = loaded?.run.confidenceThreshold ?? 0;
  const minConfidence = Math.max(threshold, confidence ?? loaded?.run.startConfidence ?? threshold);
  // A new function on every change of the checks, so that what reads them is worked out again.
  // While the large view is open the grid and the counts under it are not worked out on every
  // key (over 100,000 photos that is most of a key's time), but once, when it closes.
  const listVersion = viewing ? viewing.since : version;
  const checks: CheckLookup = useMemo(() => {
    void listVersion;
    return (index) => book?.get(index);
  }, [book, listVersion]);

  const positionTimes = times.length === records.length ? times : noTimes;
  const sequences = useMemo(() => findSequences(records, positionTimes, sequenceGap), [records, positionTimes, sequenceGap]);
  const ordered = useMemo(() => orderPositions(records, positionTimes, order), [records, positionTimes, order]);
  const arranged = useMemo(() => (grouped ? groupBySequence(ordered, sequences) : ordered), [grouped, ordered, sequences]);
  const shownPositions = useMemo(
    () => arranged.filter((p) => shows(records[p], filter, minConfidence, checks(records[p].index), stateFilter)),
    [arranged, records, filter, minConfidence, checks, stateFilter],
  );
  const shownRecords = useMemo(() => shownPositions.map((p) => records[p]), [shownPositions, records]);
  const groups = useMemo(
    () => (grouped ? Int32Array.from(shownPositions, (p) => sequences.of[p]) : null),
    [grouped, shownPositions, sequences],
  );
  const counts = useMemo(
    () => filterCounts(records, minConfidence, checks, filter, stateFilter),
    [records, minConfidence, checks, filter, stateFilter],
  );
  const checkable = useMemo(() => records.reduce((n, r) => (r.failed ? n : n + 1), 0), [records]);

  const recordOf = useCallback(
    (index: number) => {
      const p = loaded?.positions.get(index);
      return p === undefined ? undefined : records[p];
    },
    [loaded, records],
  );

  // Every change is shown at once and handed to the host.
  const keep = useCallback(
    (updates: CheckUpdate) => {
      if (!book || updates.length === 0) return;
      setVersion(book.version);
      const out = [];
      for (const { index, check } of updates) {
        const record = recordOf(index);
        if (record) out.push({ index, check: check ? toWire(record, check) : null });
      }
      saver.save(out);
    },
    [book, recordOf, saver],
  );

  type Action = (record: ReviewRecord, check: PhotoCheck | undefined, minConfidence: number) => PhotoCheck;
  const applyTo = useCallback(
    (positions: number[], action: Action) => {
      if (!book) return;
      const next = [];
      for (const p of positions) {
        const record = records[p];
        if (!record || record.failed) continue;
        next.push({ index: record.index, check: action(record, book.get(record.index), minConfidence) });
      }
      keep(book.apply(next));
    },
    [book, records, minConfidence, keep],
  );

  const current = viewing ? records[viewing.list[viewing.at]] : undefined;
  const currentCheck = current ? book?.get(current.index) : undefined;
  const currentBoxes = current && !current.failed ? boxesOf(current, currentCheck, minConfidence) : [];

  const goTo = useCallback((next: Viewing | null) => {
    setViewing(next);
    setSelected(0);
    setNote(null);
  }, []);

  const close = useCallback(() => {
    if (viewing) {
      const p = viewing.list[viewing.at];
      const at = shownPositions.indexOf(p);
      setRevealed(at >= 0 ? at : null);
    }
    goTo(null);
  }, [viewing, shownPositions, goTo]);

  const open = useCallback(
    (position: number) => goTo({ list: shownPositions, at: position, since: book?.version ?? 0 }),
    [shownPositions, goTo, book],
  );

  // The first unchecked photo of `list` after `from` (wrapping round), or -1.
  const nextUnchecked = useCallback(
    (list: number[], from: number) => {
      for (let k = 1; k <= list.length; k++) {
        const at = (from + k) % list.length;
        const record = records[list[at]];
        if (!record.failed && !book?.get(record.index)) return at;
      }
      return -1;
    },
    [records, book],
  );

  const run = (action: ReviewAction) => {
    if (action === "help") return setHelpShown((v) => !v);
    if (action === "close") {
      if (helpShown) setHelpShown(false);
      else close();
      return;
    }
    if (action === "undo" || action === "redo") {
      if (!book) return;
      const updates = action === "undo" ? book.undo() : book.redo();
      keep(updates);
      // The large view goes to the photo the step changed, when it is in its list.
      if (viewing && updates.length > 0 && !updates.some((u) => u.index === current?.index)) {
        const at = viewing.list.findIndex((p) => records[p].index === updates[0].index);
        if (at >= 0) goTo({ ...viewing, at });
      }
      return;
    }
    if (action === "nextUnchecked") {
      const list = viewing ? viewing.list : shownPositions;
      const at = nextUnchecked(list, viewing ? viewing.at : (revealed ?? -1));
      if (at < 0) {
        if (viewing) setNote("Every photo in this list is checked.");
        return;
      }
      goTo({ list, at, since: viewing ? viewing.since : (book?.version ?? 0) });
      return;
    }
    if (!viewing || !current) return;
    const here = viewing.list[viewing.at];
    const step = (at: number) => {
      if (at >= 0 && at < viewing.list.length && at !== viewing.at) goTo({ ...viewing, at });
    };
    const sequenceOf = (p: number) => sequences.members[sequences.of[p]];
    switch (action) {
      case "previous":
        return step(viewing.at - 1);
      case "next":
        return step(viewing.at + 1);
      case "confirmPhoto":
        applyTo([here], confirmPhoto);
        if (viewing.at + 1 < viewing.list.length) step(viewing.at + 1);
        else setNote("That was the last photo of this list.");
        return;
      case "markEmpty":
        return applyTo([here], markEmpty);
      case "confirmSequence": {
        const members = sequenceOf(here);
        applyTo(members, confirmPhoto);
        const s = sequences.of[here];
        const after = viewing.list.findIndex((p, at) => at > viewing.at && sequences.of[p] !== s);
        if (after >= 0) step(after);
        return;
      }
      case "emptySequence":
        return applyTo(sequenceOf(here), markEmpty);
      case "selectNext":
      case "selectPrevious": {
        const n = currentBoxes.length;
        if (n === 0) return;
        if (selected < 0 || selected >= n) return setSelected(action === "selectNext" ? 0 : n - 1);
        return setSelected((selected + (action === "selectNext" ? 1 : n - 1)) % n);
      }
      case "category1":
      case "category2":
      case "category3": {
        const category = Number(action.slice(-1)) as CategoryId;
        setDrawCategory(category);
        if (selected >= 0 && selected < currentBoxes.length) applyTo([here], setCategory(selected, category));
        return;
      }
      case "confirmBox":
      case "rejectBox":
      case "deleteBox": {
        if (selected < 0 || selected >= currentBoxes.length) return;
        const edit = action === "confirmBox" ? confirmBox : action === "rejectBox" ? rejectBox : deleteBox;
        applyTo([here], edit(selected));
        if (action === "deleteBox" && currentBoxes[selected].source === null) setSelected(Math.max(0, selected - 1));
        return;
      }
    }
  };
  const runRef = useLatestRef(run);
  const viewingRef = useLatestRef(viewing);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (typingInto(event.target)) return;
      const action = actionFor(event, viewingRef.current !== null);
      if (!action) return;
      event.preventDefault();
      runRef.current(action);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [runRef, viewingRef]);

  const onFrame = (box: number, rect: Rect) => {
    if (viewing) applyTo([viewing.list[viewing.at]], setFrame(box, rect));
  };
  const onDraw = (rect: Rect) => {
    if (!viewing) return;
    applyTo([viewing.list[viewing.at]], drawBox(rect, drawCategory));
    setSelected(currentBoxes.length);
  };

  const listKey = `${filter} ${stateFilter} ${order} ${grouped} ${minConfidence}`;
  const sequenceIndex = current ? sequences.members[sequences.of[viewing!.list[viewing!.at]]] : [];

  return (
    <div className="review">
      {saveError && <Notice role="alert" text={saveError} onDismiss={() => setSaveError(null)} />}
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
                setRevealed(null);
              }}
            >
              {f.label} <span className="review-count">{counts.what[f.id]}</span>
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
            onChange={(e) => onConfidence(Number(e.currentTarget.value))}
          />
        </label>
        <button type="button" className="review-back" onClick={onBack}>
          Back
        </button>
      </div>
      <div className="review-bar review-bar-second">
        <div className="review-filters" role="group" aria-label="Checking">
          {stateFilters.map((f) => (
            <button
              type="button"
              key={f.id}
              className="review-filter"
              aria-pressed={stateFilter === f.id}
              data-state-filter={f.id}
              onClick={() => {
                setStateFilter(f.id);
                setRevealed(null);
              }}
            >
              {f.label} <span className="review-count">{counts.state[f.id]}</span>
            </button>
          ))}
        </div>
        <span className="review-checked" role="status">
          {book?.size ?? 0} of {checkable} checked
        </span>
        <label className="review-order">
          Order
          <select value={order} aria-label="Order" onChange={(e) => setOrder(e.currentTarget.value as ReviewOrder)}>
            {reviewOrders.map((o) => (
              <option key={o.id} value={o.id}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
        <label className="review-group">
          <input type="checkbox" checked={grouped} onChange={(e) => setGrouped(e.currentTarget.checked)} />
          Group by sequence
        </label>
        {grouped && (
          <label className="review-gap">
            Gap
            <input
              type="number"
              min={0}
              max={MAX_SEQUENCE_GAP}
              step={1}
              value={gapText}
              aria-label="Sequence gap in seconds"
              onChange={(e) => {
                const text = e.currentTarget.value;
                setGapText(text);
                const seconds = Number(text);
                if (text.trim() !== "" && Number.isFinite(seconds) && seconds >= 0 && seconds <= MAX_SEQUENCE_GAP) {
                  onSequenceGap(seconds);
                }
              }}
            />
            s
          </label>
        )}
        <button type="button" className="review-help-open" aria-label="Keys" data-tip="Keys (?)" onClick={() => setHelpShown((v) => !v)}>
          ?
        </button>
      </div>
      {loadError ? (
        <p className="review-none">{loadError}</p>
      ) : loaded === null ? (
        <p className="review-none">Loading…</p>
      ) : (
        <ReviewGrid
          records={shownRecords}
          checks={checks}
          minConfidence={minConfidence}
          groups={groups}
          listKey={listKey}
          revealed={revealed}
          onOpen={open}
        />
      )}
      {viewing && current && (
        <ReviewViewer
          record={current}
          boxes={currentBoxes}
          state={photoState(current, currentCheck)}
          selected={selected >= 0 && selected < currentBoxes.length ? selected : -1}
          drawCategory={drawCategory}
          position={viewing.at}
          total={viewing.list.length}
          sequence={{ position: sequenceIndex.indexOf(viewing.list[viewing.at]), size: sequenceIndex.length }}
          checked={book?.size ?? 0}
          checkable={checkable}
          canUndo={book?.canUndo() ?? false}
          canRedo={book?.canRedo() ?? false}
          note={note}
          onAction={run}
          onSelect={setSelected}
          onFrame={onFrame}
          onDraw={onDraw}
        />
      )}
      {helpShown && <ReviewHelp onClose={() => setHelpShown(false)} />}
    </div>
  );
}
