import { useEffect, useRef, useState } from "react";
import { FaCog } from "react-icons/fa";
import { isDir } from "../api";
import { listen } from "../bridge";
import { useLatestRef } from "../hooks/useLatestRef";
import { useShownRef } from "../hooks/useShownRef";
import { openFolder } from "../shell";
import "./DropZone.css";

interface DropZoneProps {
  /** False while no folder may be chosen: the folder picker's button is disabled then. */
  canChoose: boolean;
  /** Where the folder picker opens (the home folder when absent). */
  startFolder?: string;
  onFolder: (path: string) => void;
  onSettings: () => void;
}

export function DropZone({ canChoose, startFolder, onFolder, onSettings }: DropZoneProps) {
  const [dragActive, setDragActive] = useState(false);
  // The listeners live as long as the zone; they always reach the latest callback, and an
  // answer that comes back after the zone is gone chooses nothing.
  const onFolderRef = useLatestRef(onFolder);
  const shown = useShownRef();
  // True while the folder picker is open: a double click opens it once.
  const picking = useRef(false);

  useEffect(() => {
    const offHover = listen("file-drop-hover", () => setDragActive(true));
    const offCancel = listen("file-drop-cancelled", (event) => {
      console.log("canceled", event);
      setDragActive(false);
    });
    const offDrop = listen("file-drop", ({ paths }) => {
      if (paths.length > 1) {
        setDragActive(false);
        console.warn("Only one folder at a time is supported");
        return;
      }
      if (paths.length === 0) {
        setDragActive(false);
        console.warn("No files were dropped");
        return;
      }
      const path = paths[0];
      isDir(path).then(
        (dir) => {
          if (!shown.current) return;
          if (dir) {
            console.log("Dropped (internal)", path);
            onFolderRef.current(path);
          } else {
            alert("Only folders are supported");
          }
          setDragActive(false);
        },
        () => setDragActive(false),
      );
    });
    return () => {
      offHover();
      offCancel();
      offDrop();
    };
  }, [onFolderRef, shown]);

  const selectFolder = () => {
    if (picking.current) return;
    picking.current = true;
    openFolder(startFolder)
      .then(
        (path) => {
          if (shown.current && typeof path === "string" && path !== "") onFolderRef.current(path);
        },
        (err) => console.error("folder picker failed", err),
      )
      .finally(() => {
        picking.current = false;
      });
  };

  // Ctrl+O opens the picker, as in other programs, while the button could be pressed.
  const selectRef = useLatestRef(canChoose ? selectFolder : null);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!event.ctrlKey || event.altKey || event.shiftKey || event.key.toLowerCase() !== "o") return;
      event.preventDefault();
      selectRef.current?.();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [selectRef]);

  return (
    <div className={dragActive ? "dropzone drag-active" : "dropzone"} data-testid="dropzone">
      <div className="dropzone-content">
        <p>Drag 'n' drop your Camera Trap Image Folder</p>
        <button type="button" className="action-button" disabled={!canChoose} onClick={selectFolder}>
          Select Folder
        </button>
      </div>
      <button type="button" className="gear-button" aria-label="Settings" data-tip="Settings" onClick={onSettings}>
        <FaCog />
      </button>
    </div>
  );
}
