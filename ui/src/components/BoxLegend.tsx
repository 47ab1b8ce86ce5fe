import { categoryColours, categoryIds, categoryNames, categoryOutlines } from "../lib/review";

/** Which box colour is which category, drawn as the boxes are: the colour in its outline. */
export function BoxLegend() {
  return (
    <div className="box-legend" aria-label="Box colours">
      {categoryIds.map((id) => (
        <span className="box-legend-item" key={id}>
          <span
            className="box-legend-swatch"
            style={{ borderColor: categoryColours[id], outlineColor: categoryOutlines[id] }}
            aria-hidden="true"
          />
          {categoryNames[id]}
        </span>
      ))}
    </div>
  );
}
