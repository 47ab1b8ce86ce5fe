import { useEffect } from "react";
import { FaHome } from "react-icons/fa";
import { useLatestRef } from "../hooks/useLatestRef";
import { ENGINE_CHOICES, type Engine } from "../lib/engine";
import { SCORING_CHOICES, type Scoring } from "../lib/scoring";
import { readThreshold, THRESHOLD_RANGE } from "../lib/threshold";
import "./ConfigDialog.css";

interface ConfigDialogProps {
  thresholdText: string;
  onThresholdText: (text: string) => void;
  /**
   * The field's text is finished: the field was left, Enter was pressed or the settings were
   * closed. Only then is a threshold taken (and kept); what is typed on the way is not.
   */
  onThresholdDone: () => void;
  scoring: Scoring;
  onScoring: (scoring: Scoring) => void;
  engine: Engine;
  onEngine: (engine: Engine) => void;
  onClose: () => void;
}

export function ConfigDialog({
  thresholdText,
  onThresholdText,
  onThresholdDone,
  scoring,
  onScoring,
  engine,
  onEngine,
  onClose,
}: ConfigDialogProps) {
  // The field's own message follows every keystroke; the value is taken only when finished.
  const valid = readThreshold(thresholdText) !== null;
  // The settings may go without the field being left (a run's event changes the screen).
  const done = useLatestRef(onThresholdDone);
  useEffect(() => () => done.current(), [done]);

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
        aria-invalid={!valid}
        aria-describedby={valid ? undefined : "confidence-threshold-error"}
        onChange={(e) => onThresholdText(e.target.value)}
        onBlur={onThresholdDone}
        onKeyDown={(e) => {
          if (e.key === "Enter") onThresholdDone();
        }}
      />
      {!valid && (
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
      <label className="config-label config-label-next" htmlFor="engine">
        Engine
      </label>
      <select id="engine" className="config-input" value={engine} onChange={(e) => onEngine(e.target.value as Engine)}>
        {ENGINE_CHOICES.map((choice) => (
          <option key={choice.value} value={choice.value}>
            {choice.label}
          </option>
        ))}
      </select>
      <button
        type="button"
        className="home-button"
        aria-label="Back"
        data-tip="Back"
        onClick={() => {
          onThresholdDone();
          onClose();
        }}
      >
        <FaHome />
      </button>
    </div>
  );
}
