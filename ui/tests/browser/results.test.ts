// Results from elsewhere and what is exported of them: "Open Results" on the folder screen, and
// the export cards' choice of checked or detector results and of a confidence.
import { describe, expect, it } from "vitest";
import { screenshot } from "./harness";
import { pageForEachTest, smallRun } from "./review-support";

const session = pageForEachTest();

const summary = (over: Record<string, unknown> = {}) => ({
  images: 6, animals: 3, humans: 1, vehicles: 2, empty: 1, failed: 1,
  failures: [{ file: "cam1/IMG_00004.JPG", reason: "not a JPEG or PNG image", detail: null }], notes: [],
  confidenceThreshold: 0.1, seconds: 3, ...over,
});

describe("Open Results", () => {
  it("opens a batch file with the folder its paths are relative to, says why one is refused, and reviews it", async () => {
    await session.host.queue("shell:open_file", true, "/data/survey/survey.md.json");
    await session.page.getByRole("button", { name: "Open Results…" }).click();
    const panel = session.page.getByRole("group", { name: "Open Results" });
    await panel.waitFor();
    expect(await panel.locator(".open-results-path").allTextContents()).toEqual(["/data/survey/survey.md.json", "/data/survey"]);
    // The drop zone gives the screen to the choice.
    expect(await session.page.getByTestId("dropzone").count()).toBe(0);
    await screenshot(session.page, "open-results");
    await session.host.queue("shell:open_folder", true, "/data");
    await panel.getByRole("button", { name: "Change…" }).nth(1).click();
    await expect.poll(() => panel.locator(".open-results-path").nth(1).textContent()).toBe("/data");

    await session.host.queue("open_results", false, "/data/survey/survey.md.json is not a MegaDetector batch file: it has no \"images\" list");
    await panel.getByRole("button", { name: "Open" }).click();
    await expect.poll(() => panel.getByRole("alert").textContent()).toBe(
      "/data/survey/survey.md.json is not a MegaDetector batch file: it has no \"images\" list",
    );

    await session.host.queue("open_results", true, { folder: "/data", images: 6, failed: 1, checked: 1 });
    // A batch file need not give the pictures' sizes: the host tells them afterwards.
    const records = smallRun.records.map((r) => (r.index === 5 ? { ...r, width: 0, height: 0 } : r));
    await session.host.queue("review_records", true, {
      ...smallRun, records, startConfidence: 0.2, checks: [{ index: 0, check: { empty: true } }],
    });
    await session.host.queue("photo_details", true, { times: [], sizes: [null, null, null, null, null, [1600, 900]] });
    await panel.getByRole("button", { name: "Open" }).click();
    // The window takes the size the review screen asks for.
    await session.page.setViewportSize({ width: 1000, height: 680 });
    await session.page.locator('.review-tile[data-index="4"] .review-unread').waitFor();
    const frame = session.page.locator('.review-tile[data-index="5"] .review-frame');
    await expect.poll(async () => {
      const box = await frame.boundingBox();
      return box ? Math.round((box.width / box.height) * 100) / 100 : 0;
    }).toBeCloseTo(16 / 9, 1);
    expect(await session.page.locator('.review-tile[data-index="0"]').getAttribute("data-state")).toBe("changed");
    expect(await session.host.argsOf("open_results")).toEqual([
      { path: "/data/survey/survey.md.json", folder: "/data" },
      { path: "/data/survey/survey.md.json", folder: "/data" },
    ]);
    expect(await session.host.argsOf("process")).toEqual([]);

    // The slider starts at the file's recommended threshold, which the exports then offer.
    expect(await session.page.locator(".review-confidence span").textContent()).toBe("Confidence ≥ 0.20");
    // Back is the export screen of the opened results, named after their folder; New Run leaves them.
    await session.host.queue("run_summary", true, summary({ checked: 1 }));
    await session.page.getByRole("button", { name: "Back" }).click();
    await session.page.getByRole("button", { name: "New Run" }).waitFor();
    expect(await session.page.getByLabel("Export confidence").inputValue()).toBe("0.2");
    await session.host.queue("shell:save_file", true, null);
    await session.page.locator('[data-format="csv"]').getByRole("button", { name: "Export" }).click();
    await expect.poll(() => session.host.argsOf("shell:save_file")).toEqual([{ defaultName: "data-detections.csv", folder: "/" }]);
    await session.page.getByRole("button", { name: "New Run" }).click();
    await session.page.getByRole("button", { name: "Open Results…" }).waitFor();
  });

  it("goes back to the drop zone on Cancel and opens nothing when the file dialog is cancelled", async () => {
    await session.host.queue("shell:open_file", true, null);
    await session.page.getByRole("button", { name: "Open Results…" }).click();
    await expect.poll(() => session.host.argsOf("shell:open_file")).toEqual([{ folder: null }]);
    expect(await session.page.getByTestId("dropzone").count()).toBe(1);
    await session.host.queue("shell:open_file", true, "/r.json");
    await session.page.getByRole("button", { name: "Open Results…" }).click();
    await session.page.getByRole("button", { name: "Cancel" }).click();
    await session.page.getByTestId("dropzone").waitFor();
    expect(await session.host.argsOf("open_results")).toEqual([]);
  });
});

describe("exports of checked results", () => {
  const exportWith = async (id: string, command: string, target: string) => {
    await session.host.queue(id === "image-dir" ? "shell:open_folder" : "shell:save_file", true, target);
    await session.page.locator(`[data-format="${id}"]`).getByRole("button", { name: "Export" }).click();
    await session.page.waitForFunction(([c, t]) => window.__fakeHost.callsOf(c).some((call) => call.args.outputPath === t), [command, target]);
    const calls = await session.host.argsOf(command);
    return calls.find((a) => a.outputPath === target);
  };

  it("offers checked results first when photos are checked, and the detector's as they were", async () => {
    await session.host.reachExport(summary({ checked: 3 }));
    const csv = session.page.getByRole("radiogroup", { name: "Veldari CSV results" });
    await csv.waitFor();
    expect(await csv.getByLabel("Checked results (3 photos checked)").isChecked()).toBe(true);
    await screenshot(session.page, "export-checked");
    expect(await exportWith("csv", "export", "/out/a.csv")).toEqual({ format: "csv", outputPath: "/out/a.csv", results: "checked" });
    await session.page.getByRole("radiogroup", { name: "Veldari JSON results" }).getByLabel("Detector results").check();
    expect(await exportWith("json", "export", "/out/a.json")).toEqual({ format: "json", outputPath: "/out/a.json" });
    const imageSet = await exportWith("image-dir", "export_image_set", "/out/set");
    expect(imageSet).toMatchObject({ outputPath: "/out/set", results: "checked" });
    // The image-set card's count is of the results it would copy.
    const lastCount = async () => (await session.host.argsOf("image_set_count")).at(-1);
    await expect.poll(lastCount).toMatchObject({ results: "checked" });
    await session.page.getByRole("radiogroup", { name: "Image Directory results" }).getByLabel("Detector results").check();
    await expect.poll(async () => (await lastCount())?.results ?? "none").toBe("none");
  });

  it("offers no choice without checks, and applies a confidence from the run's threshold up", async () => {
    await session.host.reachExport(summary());
    await session.page.getByLabel("Export confidence").waitFor();
    expect(await session.page.getByRole("radiogroup").count()).toBe(0);
    expect(await session.page.getByLabel("Export confidence").inputValue()).toBe("0.1");
    expect(await session.page.getByLabel("Export confidence").isDisabled()).toBe(true);
    await session.page.getByLabel("Only detections at confidence").check();
    await session.page.getByLabel("Export confidence").fill("0.05");
    await expect.poll(() => session.page.locator(".export-confidence-problem").textContent()).toBe(
      "The run kept no detections below its own threshold of 0.1: choose 0.1 or more, or run the folder again with a lower threshold.",
    );
    expect(await session.page.locator('[data-format="md-json"]').getByRole("button", { name: "Export" }).isDisabled()).toBe(true);
    await session.page.getByLabel("Export confidence").fill("0.35");
    expect(await exportWith("md-json", "export", "/out/md.json")).toEqual({ format: "md-json", outputPath: "/out/md.json", minConfidence: 0.35 });
    // Counted from the same confidence; never asked with one the run cannot give.
    const counts = await session.host.argsOf("image_set_count");
    expect(counts.at(-1)).toMatchObject({ minConfidence: 0.35 });
    expect(counts.some((a) => a.minConfidence === 0.05)).toBe(false);
  });

  it("takes the review slider's value as the exports' confidence", async () => {
    await session.host.openReview(smallRun);
    await session.host.setConfidence(0.4);
    await session.host.queue("run_summary", true, summary({ checked: 0 }));
    await session.page.getByRole("button", { name: "Back" }).click();
    await session.page.getByLabel("Export confidence").waitFor();
    expect(await session.page.getByLabel("Only detections at confidence").isChecked()).toBe(true);
    expect(await session.page.getByLabel("Export confidence").inputValue()).toBe("0.4");
    expect(await exportWith("csv", "export", "/out/b.csv")).toEqual({ format: "csv", outputPath: "/out/b.csv", minConfidence: 0.4 });
  });
});
