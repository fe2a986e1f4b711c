// What the page benchmarks share: the run of a benchmark (the headless hosts and cloud stand-ins it
// started on temporary data folders, Debian's headless Chromium, their stop however the run ends),
// the sign-in of a host's pages, the load of a page until it is usable, interleaved rounds of loads,
// and medians and spreads.
import { startChromium } from "../scripts/chromium.mjs";
import { startPrograms } from "./workspace-seed.mjs";

/** The median of `values`, NaN without any. */
export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length === 0 ? NaN : sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/** "ratio median M, spread L–H" of `ratios`, two decimals. */
export function ratioFigures(ratios) {
  return `ratio median ${median(ratios).toFixed(2)}, spread ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}`;
}

/** Runs in every page before its scripts: keeps every long task's duration. */
export function watchLongTasks() {
  window.__bench = { longTasks: [] };
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__bench.longTasks.push(entry.duration);
    }).observe({ type: "longtask", buffered: true });
  } catch {
    window.__bench.unsupported = true;
  }
}

/**
 * Runs in every page before its scripts, after the watcher that made `window.__bench.paints`: the
 * time to paint of each event of `type`, from the event to the task after the next animation frame
 * (which runs once the frame that shows the event's effect was painted).
 */
export function watchPaints(type) {
  document.addEventListener(
    type,
    (event) => {
      const started = event.timeStamp;
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => window.__bench.paints.push(performance.now() - started);
        channel.port2.postMessage(null);
      });
    },
    true,
  );
}

/**
 * Signs the pages of `programs` in (the stand-in's tokens in local storage). True when the page's
 * init script found that this Chromium does not report long tasks.
 */
export async function signIn(context, programs) {
  const page = await context.newPage();
  await page.goto(programs.url);
  await page.evaluate((login) => {
    localStorage.setItem("vexa_access_token", login.access_token);
    localStorage.setItem("vexa_refresh_token", login.refresh_token);
    localStorage.setItem("vexa_auth_session", crypto.randomUUID());
  }, programs.tokens);
  const unsupported = await page.evaluate(() => window.__bench?.unsupported === true);
  await page.close();
  return unsupported;
}

/** The page clock of the first frame in which the landing page's stage title is laid out. */
export function landingUsable() {
  const title = document.querySelector("h1.landing-stage-title");
  return title && title.getClientRects().length > 0 ? performance.now() : false;
}

/**
 * Loads `target.url` in a fresh page of `viewport` and waits for the first animation frame in which
 * `target.usable(target.arg)` gives the page clock. Resolves with that time, the longest task (pages
 * watched by watchLongTasks) and the elements in the page; a page error fails the load.
 */
export async function loadUntilUsable(context, target, { viewport, limit }) {
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(target.url, { waitUntil: "commit" });
  const shown = await page.waitForFunction(target.usable, target.arg, { polling: "raf", timeout: limit });
  const time = await shown.jsonValue();
  const { longest, nodes } = await page.evaluate(() => ({
    longest: Math.max(0, ...window.__bench.longTasks),
    nodes: document.getElementsByTagName("*").length,
  }));
  await page.close();
  if (problems.length > 0) throw new Error(`${target.label}: ${problems.join("; ")}`);
  return { time, longest, nodes };
}

/**
 * One uncounted warm-up load of each target (the first compilation of the scripts, the hosts'
 * caches), then `runs` rounds that load every target once, in an order that turns from round to
 * round, so that figures of the same round are taken side by side. Resolves with each label's loads.
 */
export async function interleavedRounds(context, targets, runs, options) {
  for (const target of targets) await loadUntilUsable(context, target, options);
  const results = new Map(targets.map((target) => [target.label, []]));
  for (let round = 0; round < runs; round++) {
    const order = targets.map((_, n) => targets[(n + round) % targets.length]);
    for (const target of order) results.get(target.label).push(await loadUntilUsable(context, target, options));
  }
  return results;
}

/** Prints each label's times to usable, its longest task and its elements, in columns `width` wide. */
export function reportLoads(results, runs, width) {
  const ms = (values) => values.map((value) => value.toFixed(0)).join(", ");
  console.log(`\nNavigation start to usable, ${runs} interleaved rounds (ms)`);
  for (const [label, loads] of results) {
    const times = loads.map((load) => load.time);
    console.log(
      `  ${label.padEnd(width)} median ${median(times).toFixed(0).padStart(6)}  runs ${ms(times)}; longest task ${Math.max(...loads.map((load) => load.longest)).toFixed(0)} ms; ${loads[0].nodes} elements`,
    );
  }
}

/**
 * Runs the benchmark `name`: `body` gets `start(bin, programs = startPrograms)`, which starts a host
 * and its stand-in (the default build, or `bin`), and `browser()`, which starts Chromium. Everything
 * started is stopped however the body ends; a failure of the harness is printed and sets a non-zero
 * exit code (a missed target never does).
 */
export async function runBench(name, body) {
  const hosts = [];
  let chromium;
  try {
    await body({
      start: async (bin, starter = startPrograms) => {
        const programs = await starter(bin);
        hosts.push(programs);
        return programs;
      },
      browser: async () => {
        chromium = await startChromium();
        return chromium;
      },
    });
  } catch (error) {
    console.error(`${name} benchmark failed: ${error.stack ?? error}`);
    process.exitCode = 1;
  } finally {
    await chromium?.close();
    for (const programs of hosts) await programs.stop();
  }
}
