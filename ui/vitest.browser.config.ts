import { defineConfig } from "vitest/config";

// Browser tests drive Debian's chromium against the built page; one file at a time, bounded.
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
    teardownTimeout: 15_000,
  },
});
