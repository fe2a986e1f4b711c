// Projects page benchmark, run by `npm run bench:projects` after `npm run build` and a build of the
// host that embeds it: the projects page of a workspace of 200 and of 2000 projects against the
// signed-in landing page, in Debian's headless Chromium against the headless host and the cloud
// stand-in. Two hosts (one workspace each) are seeded through native commands; each round loads the
// three pages once, in an order that turns from round to round, so that every ratio is taken from
// loads made side by side. Figures:
//   - navigation start to usable: the landing page, the first frame with its stage title laid out;
//     the projects page, the first frame in which the grid holds every project, every card on the
//     screen is a whole card (name, badge, delete button) and the first card's link takes the focus;
//   - the ratio of each projects page to the landing page of the same round: median and spread
//     (lowest–highest) over the rounds;
//   - the longest task (PerformanceObserver "longtask") while loading, and the nodes in the page.
// Prints the figures; exits non-zero only when the harness itself fails, never on a missed target.
//
// DRAWLARK_BIN and CLOUD_STANDIN_BIN name the programs (default: ../build/drawlark and
// ../build/drawlark-cloud-standin); BENCH_RUNS the rounds (default 7); BENCH_SIZES the two workspace
// sizes (default "200,2000"). BENCH_BASELINE_BIN names a second build of the program (an earlier
// front end embedded): its three pages join the same rounds, and its ratios are printed beside.
import { startChromium } from "../scripts/chromium.mjs";
import { startPrograms } from "./workspace-seed.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 7);
const SIZES = (process.env.BENCH_SIZES ?? "200,2000").split(",").map(Number);
/** A limit for a slow, busy machine, not a measurement. */
const LIMIT = 120_000;
const VIEWPORT = { width: 1280, height: 800 };
const TYPES = ["comic", "video", "image", "replacement"];
const TARGETS = { [SIZES[0]]: 1.5, [SIZES[1]]: 2 };
const BASELINE_BIN = process.env.BENCH_BASELINE_BIN;
/** The programs measured: this build, and the baseline build when one is named. */
const BUILDS = [{ label: "", bin: undefined }, ...(BASELINE_BIN ? [{ label: "baseline ", bin: BASELINE_BIN }] : [])];

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

/** Runs in every page before its scripts: keeps every long task. */
function watchLongTasks() {
  window.__bench = { longTasks: [] };
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__bench.longTasks.push(entry.duration);
    }).observe({ type: "longtask", buffered: true });
  } catch {
    window.__bench.unsupported = true;
  }
}

/** `count` projects of the four types in turn, with names and scripts of ordinary length. */
async function seedProjects(native, count) {
  const script = "清晨的街道上，少年推门而入，雨水顺着伞尖滴落。窗外下起了雨，店主递来一杯热茶。";
  for (let n = 0; n < count; n += 8) {
    await Promise.all(
      Array.from({ length: Math.min(8, count - n) }, async (_, k) => {
        const index = n + k;
        const type = TYPES[index % TYPES.length];
        const body = { name: `基准项目 ${index + 1}`, type, ...(type === "video" ? { aspect_ratio: "16:9" } : {}) };
        const project = await native("create_project", { body });
        if (type === "comic" || type === "video")
          await native("update_project", { projectId: project.id, body: { script: script.repeat(1 + (index % 3)) } });
      }),
    );
  }
}

async function signIn(context, programs) {
  const page = await context.newPage();
  await page.goto(programs.url);
  await page.evaluate((login) => {
    localStorage.setItem("vexa_access_token", login.access_token);
    localStorage.setItem("vexa_refresh_token", login.refresh_token);
    localStorage.setItem("vexa_auth_session", crypto.randomUUID());
  }, programs.tokens);
  await page.close();
}

/** The page clock of the first frame in which the landing page's stage title is laid out. */
function landingUsable() {
  const title = document.querySelector("h1.landing-stage-title");
  return title && title.getClientRects().length > 0 ? performance.now() : false;
}

/** The page clock of the first frame in which the projects page is usable with `count` projects. */
function projectsUsable(count) {
  const cards = document.querySelectorAll(".projects-grid > [data-project-id]");
  if (cards.length !== count) return false;
  for (const card of cards) {
    const box = card.getBoundingClientRect();
    if (box.top >= innerHeight) break;
    if (box.bottom <= 0) continue;
    const whole = card.matches("a.project-card") && card.querySelector(".project-name")?.textContent && card.querySelector(".project-delete");
    if (!whole) return false;
  }
  const first = cards[0];
  const before = document.activeElement;
  first.focus({ preventScroll: true });
  const focusable = document.activeElement === first;
  first.blur();
  if (before instanceof HTMLElement && before !== document.body) before.focus({ preventScroll: true });
  return focusable ? performance.now() : false;
}

async function load(context, target) {
  const page = await context.newPage();
  await page.setViewportSize(VIEWPORT);
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(target.url, { waitUntil: "commit" });
  const shown = await page.waitForFunction(target.usable, target.count, { polling: "raf", timeout: LIMIT });
  const time = await shown.jsonValue();
  const { longest, nodes } = await page.evaluate(() => ({
    longest: Math.max(0, ...window.__bench.longTasks),
    nodes: document.getElementsByTagName("*").length,
  }));
  await page.close();
  if (problems.length > 0) throw new Error(`${target.label}: ${problems.join("; ")}`);
  return { time, longest, nodes };
}

// ---------------------------------------------------------------------------------------------------

const hosts = [];
let chromium;
let failed = false;
try {
  const started = Date.now();
  const targets = [];
  for (const build of BUILDS) {
    const own = [];
    for (const size of SIZES) {
      const programs = await startPrograms(build.bin);
      hosts.push(programs);
      own.push(programs);
      await seedProjects(programs.native, size);
    }
    targets.push(
      { label: `${build.label}landing`, url: own[0].origin + "/", usable: landingUsable, count: 0 },
      ...SIZES.map((size, n) => ({ label: `${build.label}projects ${size}`, url: own[n].origin + "/projects", usable: projectsUsable, count: size })),
    );
  }
  console.log(`Seeded workspaces of ${SIZES.join(" and ")} projects (${BUILDS.length} builds) in ${((Date.now() - started) / 1000).toFixed(0)} s`);

  chromium = await startChromium();
  const { context } = chromium;
  await context.addInitScript(watchLongTasks);
  for (const programs of hosts) await signIn(context, programs);

  // One warm-up load of each, not counted (first compilation of the scripts, the hosts' caches).
  for (const target of targets) await load(context, target);

  const results = new Map(targets.map((target) => [target.label, []]));
  for (let round = 0; round < RUNS; round++) {
    const order = targets.map((_, n) => targets[(n + round) % targets.length]);
    for (const target of order) results.get(target.label).push(await load(context, target));
  }
  report(results);
} catch (error) {
  failed = true;
  console.error(`projects benchmark failed: ${error.stack ?? error}`);
} finally {
  await chromium?.close();
  for (const programs of hosts) await programs.stop();
}
if (failed) process.exitCode = 1;

function report(results) {
  const ms = (values) => values.map((value) => value.toFixed(0)).join(", ");
  console.log(`\nNavigation start to usable, ${RUNS} interleaved rounds (ms)`);
  for (const [label, runs] of results) {
    const times = runs.map((run) => run.time);
    console.log(
      `  ${label.padEnd(14)} median ${median(times).toFixed(0).padStart(6)}  runs ${ms(times)}; longest task ${Math.max(...runs.map((run) => run.longest)).toFixed(0)} ms; ${runs[0].nodes} elements`,
    );
  }
  console.log(`\nProjects page against the landing page of the same build and round`);
  for (const build of BUILDS) {
    const landing = results.get(`${build.label}landing`);
    for (const size of SIZES) {
      const ratios = results.get(`${build.label}projects ${size}`).map((run, n) => run.time / landing[n].time);
      const middle = median(ratios);
      const target = TARGETS[size];
      console.log(
        `  ${(build.label || "this build ").padEnd(10)}${String(size).padStart(5)} projects: ratio median ${middle.toFixed(2)}, spread ${Math.min(...ratios).toFixed(2)}–${Math.max(...ratios).toFixed(2)}` +
          (target === undefined ? "" : `; target ≤ ${target}: ${middle <= target ? "met" : "MISSED"}`),
      );
    }
  }
}
