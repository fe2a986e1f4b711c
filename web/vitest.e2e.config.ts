// Browser tests: Debian's Chromium against a running `drawlark --serve`.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: false,
    // Limits for a slow machine, not measurements: nothing here asserts on time.
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
