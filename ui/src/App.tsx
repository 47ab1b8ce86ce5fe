import { useCallback, useEffect, useRef, useState } from "react";
import * as api from "./api";
import { listen, type Progress } from "./bridge";
import { describeProcessError, selectScreen, shouldStartRun, type RunInputs } from "./flow";
import { FolderSelectDialog } from "./components/FolderSelectDialog";
import { ProgressDialog } from "./components/ProgressDialog";
import { ExportDialog } from "./components/ExportDialog";
import { RunError } from "./components/RunError";
import { useLatestRef } from "./hooks/useLatestRef";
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
  const [confidenceThreshold, setConfidenceThreshold] = useState(0.1);
  const [runError, setRunError] = useState<string[] | null>(null);

  const previousInputs = useRef<RunInputs | null>(null);
  // Counts the runs started; only the latest one's rejection brings the folder screen back.
  const latestRun = useRef(0);
  const statusRef = useLatestRef(processingStatus);

  useEffect(() => startOnce(setProcessingStatus), []);

  const resetApp = useCallback(() => {
    setFolder(null);
    setIncludeSubfolders(null);
    setProcessingStatus(null);
    setRunError(null);
  }, []);

  useEffect(() => {
    const next: RunInputs = { folder, includeSubfolders, confidenceThreshold };
    const previous = previousInputs.current;
    previousInputs.current = next;
    if (folder === null || !shouldStartRun(previous, next)) return;

    const run = ++latestRun.current;
    setRunError(null);
    api.process(folder, confidenceThreshold, includeSubfolders ?? true).catch((err: unknown) => {
      console.error("process was rejected", err);
      if (run !== latestRun.current) return; // a later run has taken over the screen
      // Results already on the export screen stay exportable.
      if (selectScreen(statusRef.current) === "export") return;
      setFolder(null);
      setIncludeSubfolders(null);
      setProcessingStatus(null);
      setRunError(describeProcessError(err));
    });
  }, [folder, includeSubfolders, confidenceThreshold, statusRef]);

  const onFolder = useCallback((path: string, subfolders: boolean) => {
    setFolder(path);
    setIncludeSubfolders(subfolders);
  }, []);

  const screen = selectScreen(processingStatus);
  return (
    <div className="app" data-screen={screen}>
      {screen === "folder" && (
        <>
          {runError && <RunError lines={runError} onDismiss={() => setRunError(null)} />}
          <FolderSelectDialog
            confidenceThreshold={confidenceThreshold}
            onFolder={onFolder}
            onThreshold={setConfidenceThreshold}
          />
        </>
      )}
      {screen === "progress" && processingStatus && <ProgressDialog status={processingStatus} />}
      {screen === "export" && <ExportDialog resetApp={resetApp} />}
    </div>
  );
}
