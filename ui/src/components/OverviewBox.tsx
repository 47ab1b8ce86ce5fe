import { useEffect, useMemo, useState } from "react";
import { runOverview } from "../api";
import { categoryColours, categoryIds } from "../lib/review";
import {
  folderColumns,
  folderTotals,
  nextOrder,
  readOverview,
  sortFolders,
  TOP_FOLDER,
  type FolderOrder,
  type RunOverview,
  type TimeSlot,
} from "../lib/overview";
import { rejectionText } from "../lib/rejection";
import { BoxLegend } from "./BoxLegend";
import "./OverviewBox.css";

const kinds = [
  { key: "animals", name: "animals" },
  { key: "humans", name: "humans" },
  { key: "vehicles", name: "vehicles" },
] as const;

function slotText(label: string, slot: TimeSlot): string {
  const photos = slot.photos === 1 ? "1 photo" : `${slot.photos} photos`;
  return `${label}: ${photos}, ${kinds.map((k) => `${slot[k.key]} with ${k.name}`).join(", ")}`;
}

/**
 * Photos with each kind, three bars a slot, in the boxes' colours; every slot's numbers as its
 * tip. A tick at the number of slots stands at the right edge.
 */
function SlotChart({ title, slots, labels, ticks }: { title: string; slots: TimeSlot[]; labels: string[]; ticks: [number, string][] }) {
  const most = Math.max(1, ...slots.flatMap((s) => kinds.map((k) => s[k.key])));
  const width = slots.length * 4;
  const height = 60;
  return (
    <figure className="overview-chart">
      <figcaption>{title}</figcaption>
      <svg viewBox={`0 0 ${Math.max(width, 4)} ${height}`} preserveAspectRatio="none" role="img" aria-label={title}>
        {slots.map((slot, i) => (
          <g key={i} className="overview-slot" data-tip={slotText(labels[i], slot)}>
            <rect className="overview-slot-area" x={i * 4} y={0} width={4} height={height} />
            {kinds.map((k, n) => {
              const h = (slot[k.key] / most) * height;
              return (
                <rect
                  key={k.key}
                  className="overview-bar"
                  data-kind={k.key}
                  x={i * 4 + 0.5 + n}
                  y={height - h}
                  width={1}
                  height={h}
                  fill={categoryColours[categoryIds[n]]}
                />
              );
            })}
          </g>
        ))}
      </svg>
      <div className="overview-ticks">
        {ticks.map(([at, text]) => (
          <span
            key={text}
            className={at >= slots.length ? "overview-tick-end" : undefined}
            style={{ left: `${(at / Math.max(slots.length, 1)) * 100}%` }}
          >
            {text}
          </span>
        ))}
      </div>
    </figure>
  );
}

const hourLabels = Array.from({ length: 24 }, (_, h) => `${String(h).padStart(2, "0")}:00–${String(h + 1).padStart(2, "0")}:00`);
const hourTicks: [number, string][] = [0, 6, 12, 18].map((h) => [h, `${String(h).padStart(2, "0")}:00`]);

/** The run per folder (a sortable table) and over time (by hour of day and by date). */
export function OverviewBox() {
  const [overview, setOverview] = useState<RunOverview | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [order, setOrder] = useState<FolderOrder>({ column: "folder", descending: false });

  useEffect(() => {
    let shown = true;
    runOverview().then(
      (value) => shown && setOverview(readOverview(value)),
      (err: unknown) => shown && setFailed(rejectionText(err, "The overview could not be made.")),
    );
    return () => {
      shown = false;
    };
  }, []);

  const rows = useMemo(() => (overview ? sortFolders(overview.folders, order) : []), [overview, order]);
  if (failed) return <p className="overview overview-none">{failed}</p>;
  if (!overview) return <p className="overview overview-none">Counting…</p>;
  const totals = folderTotals(overview.folders);
  const dated = overview.dates;
  const dateTicks: [number, string][] =
    dated.length === 0 ? [] : dated.length === 1 ? [[0, dated[0].date]] : [[0, dated[0].date], [dated.length, dated[dated.length - 1].date]];
  return (
    <section className="overview" aria-label="Overview">
      <div className="overview-table-box">
        <table className="overview-table">
          <thead>
            <tr>
              {folderColumns.map((c) => (
                <th
                  key={c.key}
                  aria-sort={order.column === c.key ? (order.descending ? "descending" : "ascending") : "none"}
                >
                  <button type="button" onClick={() => setOrder((o) => nextOrder(o, c.key))}>
                    {c.label}
                  </button>
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.folder}>
                <th scope="row" data-tip={r.folder === TOP_FOLDER ? "The photos directly in the folder" : r.folder}>
                  {r.folder === TOP_FOLDER ? "(top folder)" : r.folder}
                </th>
                {folderColumns.slice(1).map((c) => (
                  <td key={c.key}>{r[c.key]}</td>
                ))}
              </tr>
            ))}
          </tbody>
          {rows.length > 1 && (
            <tfoot>
              <tr>
                <th scope="row">All</th>
                {folderColumns.slice(1).map((c) => (
                  <td key={c.key}>{totals[c.key as keyof typeof totals]}</td>
                ))}
              </tr>
            </tfoot>
          )}
        </table>
      </div>
      <div className="overview-charts">
        <BoxLegend />
        <SlotChart title="Photos by hour of day" slots={overview.hours} labels={hourLabels} ticks={hourTicks} />
        {dated.length > 0 && (
          <SlotChart title="Photos by date" slots={dated} labels={dated.map((d) => d.date)} ticks={dateTicks} />
        )}
        <p className="overview-undated">
          {overview.undated.photos === 0
            ? "Every photo read has a date."
            : `${slotText("Without a date", overview.undated)}.`}
        </p>
      </div>
    </section>
  );
}
