// Browser tests: Debian's Chromium against a running `drawlark --serve`.
//
// Each file starts its own host, stand-in and Chromium on free ports with folders of its own, so
// files can run side by side. One file keeps about two cores busy (the browser, the host and its
// FFmpeg and worker children): a file for every two cores, at most four. DRAWLARK_E2E_FILES sets
// how many.
import { availableParallelism } from "node:os";

import { defineConfig } from "vitest/config";

const filesAtOnce = Number(process.env.DRAWLARK_E2E_FILES) || Math.max(1, Math.min(4, Math.floor(availableParallelism() / 2)));

export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    environment: "node",
    fileParallelism: filesAtOnce > 1,
    maxWorkers: filesAtOnce,
    // Limits for a slow machine, not measurements: nothing here asserts on time. A poll waits up
    // to 30 s for what the page shows (the library's own default is 1 s, which a busy machine
    // passes while the page is still rendering).
    testTimeout: 60_000,
    hookTimeout: 120_000,
    expect: { poll: { timeout: 30_000 } },
  },
});
