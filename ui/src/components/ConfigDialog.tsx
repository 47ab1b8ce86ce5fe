import { FaHome } from "react-icons/fa";
import { parseThreshold } from "../lib/threshold";
import "./ConfigDialog.css";

interface ConfigDialogProps {
  confidenceThreshold: number;
  onThreshold: (threshold: number) => void;
  onClose: () => void;
}

export function ConfigDialog({ confidenceThreshold, onThreshold, onClose }: ConfigDialogProps) {
  // The field keeps its own text while it is edited; every change goes to the root at once.
  const initial = Number.isNaN(confidenceThreshold) ? "" : String(confidenceThreshold);
  return (
    <div className="config">
      <label className="config-label" htmlFor="confidence-threshold">
        Confidence Threshold
      </label>
      <input
        id="confidence-threshold"
        className="config-input"
        type="number"
        min={0}
        max={1}
        step={0.01}
        defaultValue={initial}
        onChange={(e) => onThreshold(parseThreshold(e.target.value))}
      />
      <button type="button" className="home-button" aria-label="Back" title="Back" onClick={onClose}>
        <FaHome />
      </button>
    </div>
  );
}
