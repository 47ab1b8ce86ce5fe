import { useState, type ReactNode } from "react";
import type { ModelStatus, OpenedResults, UnfinishedRun } from "../api";
import { runSettingsText, unfinishedParts } from "../flow";
import type { Engine } from "../lib/engine";
import type { Scoring } from "../lib/scoring";
import { missingModelText } from "../lib/modelStatus";
import { useWindowSize } from "../hooks/useWindowSize";
import { THRESHOLD_RANGE } from "../lib/threshold";
import { ConfigDialog } from "./ConfigDialog";
import { DropZone } from "./DropZone";
import { Notice } from "./Notice";
import { OpenResults } from "./OpenResults";
import "./FolderSelectDialog.css";

interface FolderSelectDialogProps {
  /** What went wrong with the last run, if anything (dismissable). */
  runError: string | null;
  onDismissError: () => void;
  thresholdText: string;
  /** The threshold a run starts with; null while the field's last finished text is no number from 0 to 1. */
  threshold: number | null;
  /** The model's status; while it says the model is missing no folder is taken. */
  model: ModelStatus | null;
  includeSubfolders: boolean;
  unfinished: UnfinishedRun | null;
  /** Where the folder picker opens. */
  startFolder?: string;
  onFolder: (path: string, includeSubfolders: boolean) => void;
  onThresholdText: (text: string) => void;
  onThresholdDone: () => void;
  scoring: Scoring;
  onScoring: (scoring: Scoring) => void;
  engine: Engine;
  onEngine: (engine: Engine) => void;
  onSubfolders: (includeSubfolders: boolean) => void;
  onContinue: (run: UnfinishedRun) => void;
  onDiscard: (run: UnfinishedRun) => void;
  /** A batch file was opened for review. */
  onOpened: (opened: OpenedResults) => void;
}

function UnfinishedLine({ run, onContinue, onDiscard }: { run: UnfinishedRun } & Pick<FolderSelectDialogProps, "onContinue" | "onDiscard">) {
  const { name, count } = unfinishedParts(run.folder, run.done, run.total);
  return (
    <div className="unfinished-run" role="status">
      <span className="unfinished-text" data-tip={run.folder}>
        <span className="unfinished-label">Unfinished run: </span>
        <span className="unfinished-name">{name}</span>
        <span className="unfinished-count">, {count}</span>
      </span>
      <button type="button" className="unfinished-button" onClick={() => onContinue(run)}>
        Continue
      </button>
      <button type="button" className="unfinished-button" onClick={() => onDiscard(run)}>
        Discard
      </button>
    </div>
  );
}

export function FolderSelectDialog(props: FolderSelectDialogProps) {
  const { runError, threshold, model, includeSubfolders, unfinished, scoring } = props;
  const modelMissing = model !== null && !model.found;
  const [settingsShown, setSettingsShown] = useState(false);
  // The batch file chosen with "Open Results"; its choices stand in for the drop zone.
  const [resultsFile, setResultsFile] = useState<string | null>(null);

  useWindowSize("folder");

  if (settingsShown) {
    return (
      <ConfigDialog
        thresholdText={props.thresholdText}
        onThresholdText={props.onThresholdText}
        onThresholdDone={props.onThresholdDone}
        scoring={scoring}
        onScoring={props.onScoring}
        engine={props.engine}
        onEngine={props.onEngine}
        onClose={() => setSettingsShown(false)}
      />
    );
  }

  // What the screen has to say stays in one box above the drop zone, which scrolls when it
  // holds more than a few lines: a long error never pushes the controls out of place.
  const notes: ReactNode[] = [];
  if (runError) notes.push(<Notice key="error" role="alert" text={runError} onDismiss={props.onDismissError} />);
  if (modelMissing) notes.push(<Notice key="model" role="status" text={missingModelText(model)} />);
  if (threshold === null) {
    notes.push(<Notice key="threshold" role="status" text={`No run can start: the threshold must be ${THRESHOLD_RANGE}.`} />);
  }
  if (unfinished) {
    notes.push(<UnfinishedLine key="unfinished" run={unfinished} onContinue={props.onContinue} onDiscard={props.onDiscard} />);
  }

  return (
    <div className="folder-select">
      {notes.length > 0 && <div className="folder-notes">{notes}</div>}
      {resultsFile === null && (
        <>
          <DropZone
            canChoose={threshold !== null && !modelMissing}
            startFolder={props.startFolder}
            onFolder={(path) => props.onFolder(path, includeSubfolders)}
            onSettings={() => setSettingsShown(true)}
          />
          <div className="subfolders">
            <label>
              <input
                type="checkbox"
                checked={includeSubfolders}
                onChange={(e) => props.onSubfolders(e.target.checked)}
              />
              <span>Include Subfolders</span>
            </label>
            <span className="run-settings">{runSettingsText(threshold, scoring)}</span>
          </div>
        </>
      )}
      <OpenResults file={resultsFile} onFile={setResultsFile} onOpened={props.onOpened} />
    </div>
  );
}
