import { useState } from "react";
import { useWindowSize } from "../hooks/useWindowSize";
import { ConfigDialog } from "./ConfigDialog";
import { DropZone } from "./DropZone";
import "./FolderSelectDialog.css";

interface FolderSelectDialogProps {
  confidenceThreshold: number;
  onFolder: (path: string, includeSubfolders: boolean) => void;
  onThreshold: (threshold: number) => void;
}

export function FolderSelectDialog({ confidenceThreshold, onFolder, onThreshold }: FolderSelectDialogProps) {
  const [includeSubfolders, setIncludeSubfolders] = useState(true);
  const [settingsShown, setSettingsShown] = useState(false);

  useWindowSize("folder");

  if (settingsShown) {
    return (
      <ConfigDialog
        confidenceThreshold={confidenceThreshold}
        onThreshold={onThreshold}
        onClose={() => setSettingsShown(false)}
      />
    );
  }

  return (
    <div className="folder-select">
      <DropZone onFolder={(path) => onFolder(path, includeSubfolders)} onSettings={() => setSettingsShown(true)} />
      <div className="subfolders">
        <label>
          <input
            type="checkbox"
            checked={includeSubfolders}
            onChange={(e) => setIncludeSubfolders(e.target.checked)}
          />
          <span>Include Subfolders</span>
        </label>
      </div>
    </div>
  );
}
