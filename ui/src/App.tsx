import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "./api";
import { DEFAULT_SETTINGS, type OpenedResults, type Settings, type UnfinishedRun } from "./api";
import { listen, type Progress, type RunStopped, type RunWarning } from "./bridge";
import {
  describeProcessError,
  inputsToKeep,
  selectScreen,
  shouldStartRun,
  STOPPED,
  stoppedText,
  titleFor,
  type RunInputs,
} from "./flow";
import { FolderSelectDialog } from "./components/FolderSelectDialog";
import { ProgressDialog } from "./components/ProgressDialog";
import { ExportDialog } from "./components/ExportDialog";
import { Notice } from "./components/Notice";
import { ReviewScreen } from "./components/ReviewScreen";
import { TipLayer } from "./components/TipLayer";
import { useLatestRef } from "./hooks/useLatestRef";
import { useModelStatus } from "./hooks/useModelStatus";
import { useWindowTitle } from "./hooks/useWindowTitle";
import { parentFolder } from "./lib/exportTargets";
import { DEFAULT_ENGINE, type Engine } from "./lib/engine";
import { DEFAULT_SCORING, type Scoring } from "./lib/scoring";
import { DEFAULT_THRESHOLD_TEXT, readThreshold } from "./lib/threshold";
import "./App.css";

interface StartHandlers {
  onProgress: (status: Progress) => void;
  onStopped: (counts: RunStopped) => void;
  onWarning: (warning: RunWarning) => void;
  onSettings: (settings: Settings) => void;
  onUnfinished: (run: UnfinishedRun | null) => void;
}

// The page's one-time start: it must not run twice even if React mounts the root again.
let started = false;
function startOnce(handlers: StartHandlers) {
  if (started) return;
  started = true;
  api.showup().catch((err) => console.error("showup failed", err));
  // One listener for the page's whole life; the latest event wins.
  listen("progress", handlers.onProgress);
  listen("run-stopped", handlers.onStopped);
  listen("run-warning", handlers.onWarning);
  api
    .getSettings()
    .then(handlers.onSettings)
    .catch((err) => console.error("settings could not be read", err));
  api
    .unfinishedRun()
    .then(handlers.onUnfinished)
    .catch((err) => console.error("unfinished runs could not be listed", err));
}

export default function App() {
  const [folder, setFolder] = useState<string | null>(null);
  const [includeSubfolders, setIncludeSubfolders] = useState<boolean | null>(null);
  const [processingStatus, setProcessingStatus] = useState<Progress | null>(null);
  // The settings field's text, as typed.
  const [thresholdText, setThresholdText] = useState(DEFAULT_THRESHOLD_TEXT);
  const thresholdTextRef = useLatestRef(thresholdText);
  // The threshold a run starts with: what the field read when it was last finished (left, Enter,
  // settings closed); null when that text was no number from 0 to 1. Keystrokes on the way to a
  // value are never taken, nor kept.
  const [confidenceThreshold, setConfidenceThreshold] = useState<number | null>(readThreshold(DEFAULT_THRESHOLD_TEXT));
  // The field's text when it was last finished: leaving it unchanged takes nothing new.
  const finishedText = useRef(DEFAULT_THRESHOLD_TEXT);
  // The settings' scoring rule, read when a run starts (a change alone starts none).
  const [scoring, setScoring] = useState<Scoring>(DEFAULT_SCORING);
  const scoringRef = useLatestRef(scoring);
  // The settings' engine, read as the rule is.
  const [engine, setEngine] = useState<Engine>(DEFAULT_ENGINE);
  const engineRef = useLatestRef(engine);
  const [runError, setRunError] = useState<string | null>(null);
  // What the running (or last) run said while it went on, e.g. that its checkpoint failed.
  const [runWarning, setRunWarning] = useState<string | null>(null);
  // The review screen stands in for the export screen until "Back" or the next run.
  const [reviewing, setReviewing] = useState(false);
  // The folder screen's checkbox; kept across runs and starts.
  const [subfoldersChoice, setSubfoldersChoice] = useState(true);
  const [unfinished, setUnfinished] = useState<UnfinishedRun | null>(null);
  const [sequenceGap, setSequenceGap] = useState(DEFAULT_SETTINGS.sequenceGap);
  // Results opened from a batch file: reviewed and exported as a run's are, with no run.
  const [opened, setOpened] = useState<OpenedResults | null>(null);
  // The review slider's value, which the exports may apply; none until it is moved.
  const [reviewConfidence, setReviewConfidence] = useState<number | null>(null);

  const previousInputs = useRef<RunInputs | null>(null);
  // Counts the runs started; only the latest one's rejection brings the folder screen back.
  const latestRun = useRef(0);
  const statusRef = useLatestRef(processingStatus);
  const thresholdRef = useLatestRef(confidenceThreshold);
  const model = useModelStatus();
  const modelMissing = model !== null && !model.found;
  const modelMissingRef = useLatestRef(modelMissing);

  const stoppedCounts = useRef<RunStopped | null>(null);
  // Settings the user changes before the saved ones arrive are not overwritten by them.
  const settingsTouched = useRef(false);
  // The user's own settings as last read or kept. A continued run's settings are that run's
  // and never become these.
  const ownSettings = useRef<Settings>(DEFAULT_SETTINGS);
  const [lastFolder, setLastFolder] = useState<string | null>(null);

  // Settings that come from elsewhere (the kept ones, a continued run), shown as finished: runs
  // start with them, and nothing is kept because of them.
  const takeSettings = useCallback((threshold: number, subfolders: boolean, rule: Scoring, runEngine: Engine) => {
    const text = String(threshold);
    setThresholdText(text);
    finishedText.current = text;
    setConfidenceThreshold(threshold);
    setSubfoldersChoice(subfolders);
    setScoring(rule);
    setEngine(runEngine);
  }, []);

  useEffect(
    () =>
      startOnce({
        onProgress: (status) => {
          // A run's first event: what an earlier run warned about no longer holds.
          if (status.current === 0 && status.percent === 0) {
            setRunWarning(null);
            setReviewConfidence(null);
          }
          setProcessingStatus(status);
          if (status.percent < 100) setReviewing(false);
        },
        onStopped: (counts) => {
          stoppedCounts.current = counts;
        },
        onWarning: (warning) => setRunWarning(warning.message),
        onSettings: (settings) => {
          if (settingsTouched.current) return;
          ownSettings.current = settings;
          takeSettings(settings.confidenceThreshold, settings.includeSubfolders, settings.scoring, settings.engine);
          setLastFolder(settings.lastFolder);
          setSequenceGap(settings.sequenceGap);
        },
        onUnfinished: setUnfinished,
      }),
    [takeSettings],
  );

  // Keeps the user's settings with `change` applied, when that changes them.
  const keepSettings = useCallback((change: Partial<Settings>) => {
    settingsTouched.current = true;
    const before = ownSettings.current;
    const next = { ...before, ...change };
    if ((Object.keys(next) as (keyof Settings)[]).every((key) => next[key] === before[key])) return;
    ownSettings.current = next;
    api.saveSettings(next).catch((err) => console.error("settings could not be saved", err));
  }, []);

  const onThresholdDone = useCallback(() => {
    const text = thresholdTextRef.current;
    if (text === finishedText.current) return;
    finishedText.current = text;
    const value = readThreshold(text);
    setConfidenceThreshold(value);
    if (value !== null) keepSettings({ confidenceThreshold: value });
  }, [thresholdTextRef, keepSettings]);

  const onScoring = useCallback(
    (value: Scoring) => {
      setScoring(value);
      keepSettings({ scoring: value });
    },
    [keepSettings],
  );

  const onEngine = useCallback(
    (value: Engine) => {
      setEngine(value);
      keepSettings({ engine: value });
    },
    [keepSettings],
  );

  const onSubfolders = useCallback(
    (value: boolean) => {
      setSubfoldersChoice(value);
      keepSettings({ includeSubfolders: value });
    },
    [keepSettings],
  );

  const onSequenceGap = useCallback(
    (seconds: number) => {
      setSequenceGap(seconds);
      keepSettings({ sequenceGap: seconds });
    },
    [keepSettings],
  );

  const onOpened = useCallback((results: OpenedResults) => {
    setReviewConfidence(null);
    setOpened(results);
    setReviewing(true);
  }, []);

  const resetApp = useCallback(() => {
    setOpened(null);
    setReviewConfidence(null);
    setFolder(null);
    setIncludeSubfolders(null);
    setProcessingStatus(null);
    setRunError(null);
    setReviewing(false);
  }, []);

  useEffect(() => {
    const next: RunInputs = { folder, includeSubfolders, confidenceThreshold };
    const previous = previousInputs.current;
    previousInputs.current = inputsToKeep(previous, next);
    if (folder === null || confidenceThreshold === null || !shouldStartRun(previous, next)) return;

    const run = ++latestRun.current;
    setRunError(null);
    setUnfinished(null);
    stoppedCounts.current = null;
    // The picker opens beside this folder next time, also after a restart.
    setLastFolder(folder);
    keepSettings({ lastFolder: folder });
    const rule = scoringRef.current;
    api.process(folder, confidenceThreshold, includeSubfolders ?? true, rule, engineRef.current).catch((err: unknown) => {
      console.error("process was rejected", err);
      if (run !== latestRun.current) return; // a later run has taken over the screen
      // Results already on the export screen stay exportable.
      if (selectScreen(statusRef.current) === "export") return;
      setFolder(null);
      setIncludeSubfolders(null);
      setProcessingStatus(null);
      if (err === STOPPED) {
        const counts = stoppedCounts.current;
        setRunError(stoppedText(counts?.done ?? 0, counts?.total ?? 0));
      } else {
        setRunError(describeProcessError(err));
      }
    });
  }, [folder, includeSubfolders, confidenceThreshold, statusRef, scoringRef, engineRef, keepSettings]);

  // A folder chosen while the threshold is invalid or the model is missing is not taken: no run
  // could start with it, and the folder screen says why.
  const onFolder = useCallback((path: string, subfolders: boolean) => {
    if (thresholdRef.current === null || modelMissingRef.current) return;
    setFolder(path);
    setIncludeSubfolders(subfolders);
  }, [thresholdRef, modelMissingRef]);

  // Continuing takes the saved run's settings, which its checkpoint was made with; they are
  // not kept as the user's own.
  const onContinue = useCallback(
    (saved: UnfinishedRun) => {
      takeSettings(saved.confidenceThreshold, saved.recursive, saved.scoring, saved.engine);
      setFolder(saved.folder);
      setIncludeSubfolders(saved.recursive);
    },
    [takeSettings],
  );

  const onDiscard = useCallback((saved: UnfinishedRun) => {
    setUnfinished(null);
    api.discardRun(saved.key).catch((err) => console.error("the unfinished run could not be discarded", err));
  }, []);

  const screen = selectScreen(processingStatus, reviewing, opened !== null);
  useWindowTitle(titleFor(screen, opened ? opened.folder : folder));
  return (
    <div className="app" data-screen={screen}>
      {screen === "folder" && (
        <FolderSelectDialog
          runError={runError}
          onDismissError={() => setRunError(null)}
          thresholdText={thresholdText}
          threshold={confidenceThreshold}
          model={model}
          includeSubfolders={subfoldersChoice}
          unfinished={unfinished}
          startFolder={lastFolder === null ? undefined : parentFolder(lastFolder)}
          onFolder={onFolder}
          onThresholdText={setThresholdText}
          onThresholdDone={onThresholdDone}
          scoring={scoring}
          onScoring={onScoring}
          engine={engine}
          onEngine={onEngine}
          onSubfolders={onSubfolders}
          onContinue={onContinue}
          onDiscard={onDiscard}
          onOpened={onOpened}
        />
      )}
      {(screen === "progress" || screen === "export") && runWarning && (
        <Notice role="alert" text={runWarning} onDismiss={() => setRunWarning(null)} />
      )}
      {screen === "progress" && processingStatus && (
        <ProgressDialog
          status={processingStatus}
          onStop={() => void api.stopProcessing().catch((err) => console.error("stop failed", err))}
        />
      )}
      {screen === "export" && (opened || processingStatus) && (
        <ExportDialog
          folder={opened ? opened.folder : (folder ?? "")}
          imageCount={opened ? opened.images : (processingStatus?.total ?? 0)}
          skipped={opened ? [] : (processingStatus?.skipped ?? [])}
          resetApp={resetApp}
          onReview={() => setReviewing(true)}
          reviewConfidence={reviewConfidence}
        />
      )}
      {screen === "review" && (
        <ReviewScreen
          onBack={() => setReviewing(false)}
          confidence={reviewConfidence}
          onConfidence={setReviewConfidence}
          sequenceGap={sequenceGap}
          onSequenceGap={onSequenceGap}
        />
      )}
      <TipLayer />
    </div>
  );
}
