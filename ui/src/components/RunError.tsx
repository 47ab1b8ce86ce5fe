import "./RunError.css";

interface RunErrorProps {
  lines: string[];
  onDismiss: () => void;
}

/** Why the last run did not go on; shown above the folder screen until dismissed. */
export function RunError({ lines, onDismiss }: RunErrorProps) {
  return (
    <div className="run-error" role="alert">
      <div className="run-error-text">
        {lines.map((line, i) => (
          <p key={i}>{line}</p>
        ))}
      </div>
      <button type="button" className="run-error-close" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
