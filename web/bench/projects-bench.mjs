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
import { interleavedRounds, landingUsable, median, ratioFigures, reportLoads, runBench, signIn, watchLongTasks } from "./bench-support.mjs";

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

// ---------------------------------------------------------------------------------------------------

await runBench("projects", async ({ start, browser }) => {
  const started = Date.now();
  const hosts = [];
  const targets = [];
  for (const build of BUILDS) {
    const own = [];
    for (const size of SIZES) {
      const programs = await start(build.bin);
      hosts.push(programs);
      own.push(programs);
      await seedProjects(programs.native, size);
    }
    targets.push(
      { label: `${build.label}landing`, url: own[0].origin + "/", usable: landingUsable, arg: 0 },
      ...SIZES.map((size, n) => ({ label: `${build.label}projects ${size}`, url: own[n].origin + "/projects", usable: projectsUsable, arg: size })),
    );
  }
  console.log(`Seeded workspaces of ${SIZES.join(" and ")} projects (${BUILDS.length} builds) in ${((Date.now() - started) / 1000).toFixed(0)} s`);

  const { context } = await browser();
  await context.addInitScript(watchLongTasks);
  for (const programs of hosts) await signIn(context, programs);
  report(await interleavedRounds(context, targets, RUNS, { viewport: VIEWPORT, limit: LIMIT }));
});

function report(results) {
  reportLoads(results, RUNS, 14);
  console.log(`\nProjects page against the landing page of the same build and round`);
  for (const build of BUILDS) {
    const landing = results.get(`${build.label}landing`);
    for (const size of SIZES) {
      const ratios = results.get(`${build.label}projects ${size}`).map((run, n) => run.time / landing[n].time);
      const middle = median(ratios);
      const target = TARGETS[size];
      console.log(
        `  ${(build.label || "this build ").padEnd(10)}${String(size).padStart(5)} projects: ${ratioFigures(ratios)}` +
          (target === undefined ? "" : `; target ≤ ${target}: ${middle <= target ? "met" : "MISSED"}`),
      );
    }
  }
}
