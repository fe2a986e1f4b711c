// The CPU profile that the page benchmarks print with BENCH_PROFILE=1: the functions with the most
// self time, through the page's DevTools session.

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
