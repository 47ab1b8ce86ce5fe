import "./Notice.css";

interface NoticeProps {
  text: string;
  /** "alert" for what just went wrong, "status" for a standing condition. */
  role: "alert" | "status";
  /** Shows a close button when given. */
  onDismiss?: () => void;
}

/** A line above a screen that tells why something did not or cannot happen. */
export function Notice({ text, role, onDismiss }: NoticeProps) {
  return (
    <div className="notice" role={role}>
      <p className="notice-text">{text}</p>
      {onDismiss && (
        <button type="button" className="notice-close" aria-label="Dismiss" onClick={onDismiss}>
          ×
        </button>
      )}
    </div>
  );
}
