import { FaHome } from "react-icons/fa";
import { SCORING_CHOICES, type Scoring } from "../lib/scoring";
import { THRESHOLD_RANGE } from "../lib/threshold";
import "./ConfigDialog.css";

interface ConfigDialogProps {
  thresholdText: string;
  thresholdValid: boolean;
  onThresholdText: (text: string) => void;
  scoring: Scoring;
  onScoring: (scoring: Scoring) => void;
  onClose: () => void;
}

export function ConfigDialog({
  thresholdText,
  thresholdValid,
  onThresholdText,
  scoring,
  onScoring,
  onClose,
}: ConfigDialogProps) {
  // A text field rather than a number field: a number field hands over no text it cannot read
  // itself, so "0,3" and "abc" would both arrive as empty.
  return (
    <div className="config">
      <label className="config-label" htmlFor="confidence-threshold">
        Confidence Threshold
      </label>
      <input
        id="confidence-threshold"
        className="config-input"
        type="text"
        inputMode="decimal"
        autoComplete="off"
        spellCheck={false}
        value={thresholdText}
        aria-invalid={!thresholdValid}
        aria-describedby={thresholdValid ? undefined : "confidence-threshold-error"}
        onChange={(e) => onThresholdText(e.target.value)}
      />
      {!thresholdValid && (
        <p className="config-error" id="confidence-threshold-error">
          Enter {THRESHOLD_RANGE}.
        </p>
      )}
      <label className="config-label config-label-next" htmlFor="scoring">
        Scoring
      </label>
      <select
        id="scoring"
        className="config-input"
        value={scoring}
        onChange={(e) => onScoring(e.target.value as Scoring)}
      >
        {SCORING_CHOICES.map((choice) => (
          <option key={choice.value} value={choice.value}>
            {choice.label}
          </option>
        ))}
      </select>
      <button type="button" className="home-button" aria-label="Back" title="Back" onClick={onClose}>
        <FaHome />
      </button>
    </div>
  );
}
