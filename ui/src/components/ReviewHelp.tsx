import { keyHelp } from "../lib/reviewKeys";

interface ReviewHelpProps {
  onClose: () => void;
}

/** The review screen's keys, from the same table that handles them. */
export function ReviewHelp({ onClose }: ReviewHelpProps) {
  return (
    <div className="review-help" role="dialog" aria-label="Keys">
      <div className="review-help-head">
        <h2>Keys</h2>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
      <p className="review-help-text">
        Any change checks the photo; boxes left alone count as confirmed, and boxes below the confidence slider
        as rejected. Drag a box to move it, a corner of the selected box to resize it, and across the picture to
        draw a new one. Every check is saved as it is made.
      </p>
      <table className="review-help-keys">
        <tbody>
          {keyHelp.map((k) => (
            <tr key={k.keys}>
              <th scope="row">
                <kbd>{k.keys}</kbd>
              </th>
              <td>
                {k.description}
                {k.viewerOnly ? "" : " (also on the grid)"}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
