import { useState } from "react";
import type { ModelStatus, UnfinishedRun } from "../api";
import { unfinishedText } from "../flow";
import type { Scoring } from "../lib/scoring";
import { missingModelText } from "../lib/modelStatus";
import { useWindowSize } from "../hooks/useWindowSize";
import { THRESHOLD_RANGE } from "../lib/threshold";
import { ConfigDialog } from "./ConfigDialog";
import { DropZone } from "./DropZone";
import { Notice } from "./Notice";
import "./FolderSelectDialog.css";

interface FolderSelectDialogProps {
  thresholdText: string;
  /** False while the threshold field holds no number from 0 to 1: no folder is taken then. */
  thresholdValid: boolean;
  /** The model's status; while it says the model is missing no folder is taken. */
  model: ModelStatus | null;
  includeSubfolders: boolean;
  unfinished: UnfinishedRun | null;
  onFolder: (path: string, includeSubfolders: boolean) => void;
  onThresholdText: (text: string) => void;
  scoring: Scoring;
  onScoring: (scoring: Scoring) => void;
  onSubfolders: (includeSubfolders: boolean) => void;
  onContinue: (run: UnfinishedRun) => void;
  onDiscard: (run: UnfinishedRun) => void;
}

export function FolderSelectDialog({
  thresholdText,
  thresholdValid,
  model,
  includeSubfolders,
  unfinished,
  onFolder,
  onThresholdText,
  scoring,
  onScoring,
  onSubfolders,
  onContinue,
  onDiscard,
}: FolderSelectDialogProps) {
  const modelMissing = model !== null && !model.found;
  const [settingsShown, setSettingsShown] = useState(false);

  useWindowSize("folder");

  if (settingsShown) {
    return (
      <ConfigDialog
        thresholdText={thresholdText}
        thresholdValid={thresholdValid}
        onThresholdText={onThresholdText}
        scoring={scoring}
        onScoring={onScoring}
        onClose={() => setSettingsShown(false)}
      />
    );
  }

  return (
    <div className="folder-select">
      {modelMissing && <Notice role="status" text={missingModelText(model)} />}
      {!thresholdValid && (
<Notice role="status" text={`No run can start: the threshold must be ${THRESHOLD_RANGE}.`} />
      )}
      {unfinished && (
        <div className="unfinished-run" role="status">
          <span className="unfinished-text" title={unfinished.folder}>
            {unfinishedText(unfinished.folder, unfinished.done, unfinished.total)}
          </span>
          <button type="button" className="unfinished-button" onClick={() => onContinue(unfinished)}>
            Continue
          </button>
          <button type="button" className="unfinished-button" onClick={() => onDiscard(unfinished)}>
            Discard
          </button>
        </div>
      )}
      <DropZone
        canChoose={thresholdValid && !modelMissing}
        onFolder={(path) => onFolder(path, includeSubfolders)}
        onSettings={() => setSettingsShown(true)}
      />
      <div className="subfolders">
        <label>
          <input
            type="checkbox"
            checked={includeSubfolders}
            onChange={(e) => onSubfolders(e.target.checked)}
          />
          <span>Include Subfolders</span>
        </label>
      </div>
    </div>
  );
}
