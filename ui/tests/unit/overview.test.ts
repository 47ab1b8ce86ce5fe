import { describe, expect, it } from "vitest";
import { nextOrder, readOverview, sortFolders, type FolderOrder, type FolderRow } from "../../src/lib/overview";

const row = (folder: string, images: number, animals: number): FolderRow => ({
  folder,
  images,
  animals,
  humans: 0,
  vehicles: 0,
  empty: images - animals,
  unreadable: 0,
});

describe("sortFolders", () => {
  const rows = [row("Site_B/cam10", 5, 1), row(".", 2, 2), row("site_b/cam9", 7, 1), row("Site_A", 3, 0)];
  it.each<[FolderOrder, string[]]>([
    [{ column: "folder", descending: false }, [".", "Site_A", "site_b/cam9", "Site_B/cam10"]],
    [{ column: "folder", descending: true }, ["Site_B/cam10", "site_b/cam9", "Site_A", "."]],
    // Ties keep the names' order whichever way the counts go.
    [{ column: "animals", descending: true }, [".", "site_b/cam9", "Site_B/cam10", "Site_A"]],
    [{ column: "animals", descending: false }, ["Site_A", "site_b/cam9", "Site_B/cam10", "."]],
    [{ column: "images", descending: true }, ["site_b/cam9", "Site_B/cam10", "Site_A", "."]],
  ])("%j", (order, folders) => {
    expect(sortFolders(rows, order).map((r) => r.folder)).toEqual(folders);
    expect(rows.map((r) => r.folder)).toEqual(["Site_B/cam10", ".", "site_b/cam9", "Site_A"]); // untouched
  });
});

describe("nextOrder", () => {
  it.each<[FolderOrder, keyof FolderRow, FolderOrder]>([
    [{ column: "folder", descending: false }, "folder", { column: "folder", descending: true }],
    [{ column: "folder", descending: false }, "animals", { column: "animals", descending: true }],
    [{ column: "animals", descending: true }, "animals", { column: "animals", descending: false }],
    [{ column: "animals", descending: true }, "folder", { column: "folder", descending: false }],
  ])("from %j a click on %s gives %j", (current, column, next) => {
    expect(nextOrder(current, column)).toEqual(next);
  });
});

describe("readOverview", () => {
  it("keeps what has the answer's shape and counts nothing else", () => {
    const read = readOverview({
      folders: [{ folder: "cam1", images: 3, animals: 1, humans: "2", vehicles: -1, empty: 2, unreadable: 0 }, { images: 4 }, 7],
      hours: [{ photos: 2, animals: 1, humans: 0, vehicles: 0 }],
      dates: [{ date: "2024-06-01", photos: 1, animals: 1, humans: 0, vehicles: 0 }, { photos: 3 }],
      undated: null,
    });
    expect(read.folders).toEqual([{ folder: "cam1", images: 3, animals: 1, humans: 0, vehicles: 0, empty: 2, unreadable: 0 }]);
    expect(read.hours).toHaveLength(24);
    expect(read.hours[0]).toEqual({ photos: 2, animals: 1, humans: 0, vehicles: 0 });
    expect(read.hours[23]).toEqual({ photos: 0, animals: 0, humans: 0, vehicles: 0 });
    expect(read.dates).toEqual([{ date: "2024-06-01", photos: 1, animals: 1, humans: 0, vehicles: 0 }]);
    expect(read.undated).toEqual({ photos: 0, animals: 0, humans: 0, vehicles: 0 });
    expect(readOverview("nonsense").folders).toEqual([]);
  });
});
