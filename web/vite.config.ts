import { defineConfig } from "vitest/config";

import { exportPages } from "./scripts/export-pages.ts";

// A running headless host to develop against: DRAWLARK_DEV_HOST="http://127.0.0.1:PORT/?key=KEY"
// (the line `drawlark --serve` prints). The dev server then forwards the host's paths to it.
function devProxy() {
  const line = process.env.DRAWLARK_DEV_HOST;
  if (!line) return undefined;
  const url = new URL(line);
  const key = url.searchParams.get("key") ?? "";
  const target = { target: url.origin, changeOrigin: true, headers: { "X-Host-Key": key } };
  return { "/host-config.js": target, "/invoke": target, "/events": target, "/vexa-asset": target };
}

export default defineConfig({
  publicDir: "public",
  build: {
    outDir: "out",
    emptyOutDir: true,
    assetsDir: "assets",
    target: "es2022",
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The bridge is an entry of its own, under a fixed name and with its export names kept: the
      // browser tests import the very module the pages use.
      input: { index: "index.html", bridge: "lib/bridge.ts" },
      preserveEntrySignatures: "exports-only",
      output: {
        entryFileNames: (chunk) => (chunk.name === "bridge" ? "assets/bridge.js" : "assets/[name]-[hash].js"),
      },
      onwarn(warning, warn) {
        // React Router marks its modules "use client", which means nothing in a single-page build.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  server: { proxy: devProxy() },
  plugins: [exportPages()],
  test: {
    include: ["app/**/*.test.{ts,tsx}", "lib/**/*.test.ts", "components/**/*.test.{ts,tsx}", "scripts/**/*.test.ts"],
    environment: "happy-dom",
  },
});
