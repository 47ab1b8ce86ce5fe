import { useEffect } from "react";
import type { Progress } from "../api";
import { setWindowSize } from "../shell";
import { friendlyEta } from "./friendlyEta";
import "./ProgressDialog.css";

export { friendlyEta };

interface ProgressDialogProps {
  status: Progress;
}

export function ProgressDialog({ status }: ProgressDialogProps) {
  useEffect(() => setWindowSize(500, 200));

  const width = Math.min(100, Math.max(0, status.percent));
  return (
    <div className="progress">
      <div className="progress-status">
        <span className="progress-message">{status.message}</span>
        <span className="progress-path" title={status.path}>
          {status.path}
        </span>
      </div>
      <div className="progress-track">
        <div className="progress-bar" style={{ width: `${width}%` }} />
      </div>
      <div className="progress-footer">
        <span className="progress-eta">{status.eta != null ? `ETA ${friendlyEta(status.eta)}` : ""}</span>
        <span className="progress-count">
          {status.current} / {status.total} Images
        </span>
      </div>
    </div>
  );
}
