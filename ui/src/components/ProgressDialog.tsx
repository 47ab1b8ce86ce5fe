import type { Progress } from "../bridge";
import { useWindowSize } from "../hooks/useWindowSize";
import { friendlyEta } from "../lib/friendlyEta";
import "./ProgressDialog.css";

interface ProgressDialogProps {
  status: Progress;
  onStop: () => void;
}

export function ProgressDialog({ status, onStop }: ProgressDialogProps) {
  useWindowSize("progress");

  const width = Math.min(100, Math.max(0, status.percent));
  return (
    <div className="progress">
      <div className="progress-status">
        <span className="progress-message">{status.message}</span>
        <span className="progress-path" data-tip={status.path || undefined}>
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
      <div className="progress-actions">
        <button type="button" className="progress-stop" onClick={onStop}>
          Stop
        </button>
      </div>
    </div>
  );
}
