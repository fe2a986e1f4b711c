// The CPU profile that the page benchmarks print with BENCH_PROFILE=1: the functions with the most
// self time, through the page's DevTools session. BENCH_PROFILE_DIR keeps each profile there as a
// .cpuprofile file, which DevTools' performance panel opens.

/**
 * Starts a CPU profile of `page` (with BENCH_PROFILE=1; otherwise does nothing); the function it
 * resolves with stops it and prints the functions with the most self time under `label`.
 */
export async function startProfile(page) {
  if (process.env.BENCH_PROFILE !== "1") return async () => {};
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  return async (label) => {
    const { profile } = await cdp.send("Profiler.stop");
    await cdp.detach();
    if (process.env.BENCH_PROFILE_DIR) {
      const { mkdirSync, writeFileSync } = await import("node:fs");
      const path = await import("node:path");
      mkdirSync(process.env.BENCH_PROFILE_DIR, { recursive: true });
      const file = path.join(process.env.BENCH_PROFILE_DIR, `${label.replace(/[^\w-]+/g, "-")}.cpuprofile`);
      writeFileSync(file, JSON.stringify(profile));
      console.log(`  profile, ${label}: kept in ${file}`);
    }
    const self = new Map();
    const gaps = profile.timeDeltas ?? [];
    profile.samples.forEach((node, n) => self.set(node, (self.get(node) ?? 0) + (gaps[n] ?? 0)));
    const byFunction = new Map();
    let total = 0;
    for (const node of profile.nodes) {
      const time = (self.get(node.id) ?? 0) / 1000;
      const frame = node.callFrame;
      if (frame.functionName === "(idle)" || frame.functionName === "(program)") continue;
      total += time;
      const file = frame.url ? frame.url.replace(/^.*\//, "") : "";
      const name = `${frame.functionName || "(anonymous)"} ${file}:${frame.lineNumber + 1}:${frame.columnNumber + 1}`;
      byFunction.set(name, (byFunction.get(name) ?? 0) + time);
    }
    const top = [...byFunction].sort((a, b) => b[1] - a[1]).slice(0, 12);
    console.log(`  profile, ${label}: ${total.toFixed(0)} ms of script and engine work; most self time:`);
    for (const [name, time] of top) console.log(`    ${time.toFixed(1).padStart(8)} ms  ${name}`);
  };
}

/**
 * With BENCH_WEB_OUT naming an export folder (say one of `vite build --minify false --outDir DIR`),
 * `context` takes the page scripts and styles from that folder instead of the host's own table, so a
 * profile names the functions without a rebuild of the host: a request for assets/NAME-HASH.EXT gets
 * the folder's assets/NAME-*.EXT. The documents still come from the host.
 */
export async function serveExport(context, origin) {
  const folder = process.env.BENCH_WEB_OUT;
  if (!folder) return;
  const { readdirSync, readFileSync } = await import("node:fs");
  const path = await import("node:path");
  const types = { ".js": "text/javascript", ".css": "text/css" };
  const stem = (name) => name.replace(/-[\w-]{8}(\.\w+)$/, "$1");
  const files = new Map(readdirSync(path.join(folder, "assets")).map((name) => [stem(name), path.join(folder, "assets", name)]));
  await context.route(
    (url) => url.origin === origin && url.pathname.startsWith("/assets/"),
    (route) => {
      const file = files.get(stem(path.basename(new URL(route.request().url()).pathname)));
      if (file === undefined) return route.continue();
      return route.fulfill({ status: 200, contentType: types[path.extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
    },
  );
  console.log(`note: the page scripts come from ${folder}`);
}
