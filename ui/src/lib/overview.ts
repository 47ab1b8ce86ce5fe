// The run's overview as `run_overview` answers it (docs/bridge.md), and the order of its
// per-folder table. Free of React for unit tests.

/** Photos with at least one box of each kind. */
export interface KindCounts {
  animals: number;
  humans: number;
  vehicles: number;
}

/** The folder name of the photos directly in the run's folder. */
export const TOP_FOLDER = ".";

export interface FolderRow extends KindCounts {
  /** Relative to the run's folder; TOP_FOLDER for the photos directly in it. */
  folder: string;
  images: number;
  empty: number;
  unreadable: number;
}

/** The photos taken in one hour of the day, or on one date. */
export interface TimeSlot extends KindCounts {
  photos: number;
}

export interface DateSlot extends TimeSlot {
  /** "YYYY-MM-DD" */
  date: string;
}

export interface RunOverview {
  folders: FolderRow[];
  /** 24 slots, hour 0 first. */
  hours: TimeSlot[];
  /** Every date a photo was taken, in order. */
  dates: DateSlot[];
  /** Photos that were read but carry no date (EXIF DateTimeOriginal). */
  undated: TimeSlot;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

function readSlot(value: unknown): TimeSlot {
  const r = isRecord(value) ? value : {};
  return { photos: count(r.photos), animals: count(r.animals), humans: count(r.humans), vehicles: count(r.vehicles) };
}

/** Reads the answer of `run_overview`; entries of the wrong shape are left out. */
export function readOverview(value: unknown): RunOverview {
  const r = isRecord(value) ? value : {};
  const folders: FolderRow[] = [];
  for (const f of Array.isArray(r.folders) ? r.folders : []) {
    if (!isRecord(f) || typeof f.folder !== "string") continue;
    folders.push({
      folder: f.folder,
      images: count(f.images),
      animals: count(f.animals),
      humans: count(f.humans),
      vehicles: count(f.vehicles),
      empty: count(f.empty),
      unreadable: count(f.unreadable),
    });
  }
  const hours = Array.from({ length: 24 }, (_, h) => readSlot(Array.isArray(r.hours) ? r.hours[h] : undefined));
  const dates: DateSlot[] = [];
  for (const d of Array.isArray(r.dates) ? r.dates : []) {
    if (!isRecord(d) || typeof d.date !== "string") continue;
    dates.push({ date: d.date, ...readSlot(d) });
  }
  return { folders, hours, dates, undated: readSlot(r.undated) };
}

export type FolderColumn = keyof FolderRow;

export const folderColumns: { key: FolderColumn; label: string }[] = [
  { key: "folder", label: "Folder" },
  { key: "images", label: "Images" },
  { key: "animals", label: "Animals" },
  { key: "humans", label: "Humans" },
  { key: "vehicles", label: "Vehicles" },
  { key: "empty", label: "Empty" },
  { key: "unreadable", label: "Unreadable" },
];

export interface FolderOrder {
  column: FolderColumn;
  descending: boolean;
}

/**
 * The rows in `order`: names as a person reads them (numbers inside names by value, letter case
 * aside), counts by value; rows that tie keep the folder order.
 */
export function sortFolders(rows: FolderRow[], order: FolderOrder): FolderRow[] {
  const names = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });
  const byName = (a: FolderRow, b: FolderRow) => names.compare(a.folder, b.folder);
  const sign = order.descending ? -1 : 1;
  return [...rows].sort((a, b) => {
    const key = order.column;
    const primary = key === "folder" ? byName(a, b) : (a[key] as number) - (b[key] as number);
    return primary !== 0 ? sign * primary : byName(a, b);
  });
}

/** A click on a column's header: the same column turns its order round, another starts with the most first (names A first). */
export function nextOrder(current: FolderOrder, column: FolderColumn): FolderOrder {
  if (current.column === column) return { column, descending: !current.descending };
  return { column, descending: column !== "folder" };
}

/** The sums over every folder. */
export function folderTotals(rows: FolderRow[]): Omit<FolderRow, "folder"> {
  const total = { images: 0, animals: 0, humans: 0, vehicles: 0, empty: 0, unreadable: 0 };
  for (const r of rows) {
    total.images += r.images;
    total.animals += r.animals;
    total.humans += r.humans;
    total.vehicles += r.vehicles;
    total.empty += r.empty;
    total.unreadable += r.unreadable;
  }
  return total;
}
