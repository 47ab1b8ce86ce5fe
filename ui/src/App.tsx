import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "./api";
import { listen, type Progress } from "./bridge";
import { describeProcessError, inputsToKeep, selectScreen, shouldStartRun, type RunInputs } from "./flow";
import { FolderSelectDialog } from "./components/FolderSelectDialog";
import { ProgressDialog } from "./components/ProgressDialog";
import { ExportDialog } from "./components/ExportDialog";
import { Notice } from "./components/Notice";
import { ReviewScreen } from "./components/ReviewScreen";
import { useLatestRef } from "./hooks/useLatestRef";
import { useModelStatus } from "./hooks/useModelStatus";
import { DEFAULT_SCORING, type Scoring } from "./lib/scoring";
import { DEFAULT_THRESHOLD_TEXT, readThreshold } from "./lib/threshold";
import "./App.css";

// The page's one-time start: it must not run twice even if React mounts the root again.
let started = false;
function startOnce(onProgress: (status: Progress) => void) {
  if (started) return;
  started = true;
  api.showup().catch((err) => console.error("showup failed", err));
  // One listener for the page's whole life; the latest event wins.
  listen("progress", onProgress);
}

export default function App() {
  const [folder, setFolder] = useState<string | null>(null);
  const [includeSubfolders, setIncludeSubfolders] = useState<boolean | null>(null);
  const [processingStatus, setProcessingStatus] = useState<Progress | null>(null);
  // The settings field's text; the threshold is what it reads as, null while it is invalid.
  const [thresholdText, setThresholdText] = useState(DEFAULT_THRESHOLD_TEXT);
  const confidenceThreshold = readThreshold(thresholdText);
  // The settings' scoring rule, read when a run starts (a change alone starts none).
  const [scoring, setScoring] = useState<Scoring>(DEFAULT_SCORING);
  const scoringRef = useLatestRef(scoring);
  const [runError, setRunError] = useState<string | null>(null);
  // The review screen stands in for the export screen until "Back" or the next run.
  const [reviewing, setReviewing] = useState(false);

  const previousInputs = useRef<RunInputs | null>(null);
  // Counts the runs started; only the latest one's rejection brings the folder screen back.
  const latestRun = useRef(0);
  const statusRef = useLatestRef(processingStatus);
  const thresholdRef = useLatestRef(confidenceThreshold);
  const model = useModelStatus();
  const modelMissing = model !== null && !model.found;
  const modelMissingRef = useLatestRef(modelMissing);

  useEffect(
    () =>
      startOnce((status) => {
        setProcessingStatus(status);
        if (status.percent < 100) setReviewing(false);
      }),
    [],
  );

  const resetApp = useCallback(() => {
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
    api.process(folder, confidenceThreshold, includeSubfolders ?? true, scoringRef.current).catch((err: unknown) => {
      console.error("process was rejected", err);
      if (run !== latestRun.current) return; // a later run has taken over the screen
      // Results already on the export screen stay exportable.
      if (selectScreen(statusRef.current) === "export") return;
      setFolder(null);
      setIncludeSubfolders(null);
      setProcessingStatus(null);
      setRunError(describeProcessError(err));
    });
  }, [folder, includeSubfolders, confidenceThreshold, statusRef, scoringRef]);

  // A folder chosen while the threshold is invalid or the model is missing is not taken: no run
  // could start with it, and the folder screen says why.
  const onFolder = useCallback((path: string, subfolders: boolean) => {
    if (thresholdRef.current === null || modelMissingRef.current) return;
    setFolder(path);
    setIncludeSubfolders(subfolders);
  }, [thresholdRef, modelMissingRef]);

  const screen = selectScreen(processingStatus, reviewing);
  return (
    <div className="app" data-screen={screen}>
      {screen === "folder" && (
        <>
          {runError && <Notice role="alert" text={runError} onDismiss={() => setRunError(null)} />}
          <FolderSelectDialog
            thresholdText={thresholdText}
            thresholdValid={confidenceThreshold !== null}
            model={model}
            onFolder={onFolder}
            onThresholdText={setThresholdText}
            scoring={scoring}
            onScoring={setScoring}
          />
        </>
      )}
      {screen === "progress" && processingStatus && <ProgressDialog status={processingStatus} />}
      {screen === "export" && processingStatus && (
        <ExportDialog
          folder={folder ?? ""}
          imageCount={processingStatus.total}
          resetApp={resetApp}
          onReview={() => setReviewing(true)}
        />
      )}
      {screen === "review" && <ReviewScreen onBack={() => setReviewing(false)} />}
    </div>
  );
}
