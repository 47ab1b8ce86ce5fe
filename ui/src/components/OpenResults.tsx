import { useRef, useState } from "react";
import { openResults, type OpenedResults } from "../api";
import { useShownRef } from "../hooks/useShownRef";
import { parentFolder } from "../lib/exportTargets";
import { rejectionText } from "../lib/rejection";
import { openFile, openFolder } from "../shell";
import "./OpenResults.css";

interface OpenResultsProps {
  /** The batch file chosen, or null while none is: then only the button shows. */
  file: string | null;
  onFile: (file: string | null) => void;
  /** The results are loaded; the review screen takes over. */
  onOpened: (opened: OpenedResults) => void;
}

/**
 * "Open Results": a MegaDetector batch file, from this tool or any other, with the folder its
 * paths are relative to (the file's own folder unless another is chosen), opened for review.
 */
export function OpenResults({ file, onFile, onOpened }: OpenResultsProps) {
  const [folder, setFolder] = useState(file ? parentFolder(file) : "");
  const [error, setError] = useState<string | null>(null);
  const [opening, setOpening] = useState(false);
  const shown = useShownRef();
  // A dialog is open: a second press opens no second one.
  const asking = useRef(false);

  const ask = (dialog: () => Promise<string | null>, take: (path: string) => void) => {
    if (asking.current) return;
    asking.current = true;
    dialog()
      .then(
        (path) => {
          if (shown.current && typeof path === "string" && path !== "") take(path);
        },
        (err) => console.error("dialog failed", err),
      )
      .finally(() => {
        asking.current = false;
      });
  };

  const chooseFile = () =>
    ask(
      () => openFile(file ? parentFolder(file) : undefined),
      (path) => {
        onFile(path);
        setFolder(parentFolder(path));
        setError(null);
      },
    );

  const open = () => {
    if (!file || opening) return;
    setOpening(true);
    setError(null);
    openResults(file, folder).then(
      (opened) => {
        if (!shown.current) return;
        setOpening(false);
        onOpened(opened);
      },
      (err: unknown) => {
        if (!shown.current) return;
        setOpening(false);
        setError(rejectionText(err, "The results could not be opened."));
      },
    );
  };

  if (file === null) {
    return (
      <button type="button" className="open-results-button" onClick={chooseFile}>
        Open Results…
      </button>
    );
  }
  return (
    <div className="open-results" role="group" aria-label="Open Results">
      <p className="open-results-title">Review a MegaDetector batch file</p>
      <p className="open-results-line">
        <span className="open-results-key">Results</span>
        <span className="open-results-path" data-tip={file}>
          {file}
        </span>
        <button type="button" onClick={chooseFile}>
          Change…
        </button>
      </p>
      <p className="open-results-line">
        <span className="open-results-key">Photos in</span>
        <span className="open-results-path" data-tip={folder}>
          {folder}
        </span>
        <button type="button" onClick={() => ask(() => openFolder(folder || undefined), setFolder)}>
          Change…
        </button>
      </p>
      {error && (
        <p className="open-results-error" role="alert">
          {error}
        </p>
      )}
      <p className="open-results-actions">
        <button type="button" className="action-button" disabled={opening} onClick={open}>
          {opening ? "Opening…" : "Open"}
        </button>
        <button type="button" onClick={() => onFile(null)}>
          Cancel
        </button>
      </p>
    </div>
  );
}
