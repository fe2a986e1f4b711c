// Storyboard page benchmark, run by `npm run bench:storyboard` after `npm run build` and a build of
// the host that embeds it: the "脚本分镜" tab of a comic and of a video project of 200 shots against
// the signed-in landing page, in Debian's headless Chromium against the headless host and the cloud
// stand-in. Each round loads the pages once, in an order that turns from round to round, so that
// every ratio is taken from loads made side by side. Figures:
//   - navigation start to usable: the landing page, the first frame with its stage title laid out;
//     the storyboard, the first frame in which the list holds every shot in its order, every card on
//     the screen is a whole card (its text field, its delete button) and the first card's field
//     takes the focus;
//   - the ratio of each storyboard to the landing page of the same build and round: median and
//     spread (lowest–highest) over the rounds;
//   - the longest task (PerformanceObserver "longtask") while loading, and the elements in the page.
// Prints the figures; exits non-zero only when the harness itself fails, never on a missed target.
//
// DRAWLARK_BIN and CLOUD_STANDIN_BIN name the programs (default: ../build/drawlark and
// ../build/drawlark-cloud-standin); BENCH_RUNS the rounds (default 9); BENCH_SHOTS the storyboard
// length (default 200). BENCH_BASELINE_BIN names a second build of the program (an earlier front end
// embedded): its pages join the same rounds, and its ratios are printed beside.
import { interleavedRounds, landingUsable, median, ratioFigures, reportLoads, runBench, signIn, watchLongTasks } from "./bench-support.mjs";
import { seedComic, seedVideo } from "./workspace-seed.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 9);
const SHOTS = Number(process.env.BENCH_SHOTS ?? 200);
/** A limit for a slow, busy machine, not a measurement. */
const LIMIT = 120_000;
const VIEWPORT = { width: 1280, height: 800 };
const TARGET = 1.5;
const BASELINE_BIN = process.env.BENCH_BASELINE_BIN;
const BUILDS = [{ label: "", bin: undefined }, ...(BASELINE_BIN ? [{ label: "baseline ", bin: BASELINE_BIN }] : [])];
const KINDS = ["comic", "video"];

/** The page clock of the first frame in which the storyboard is usable with the shots `wanted`, in order. */
function storyboardUsable(wanted) {
  const cards = [...document.querySelectorAll("[data-shot-id]")].filter((card) => !card.parentElement?.closest("[data-shot-id]"));
  if (cards.length !== wanted.length) return false;
  for (let n = 0; n < cards.length; n++) if (cards[n].getAttribute("data-shot-id") !== wanted[n]) return false;
  for (const card of cards) {
    const box = card.getBoundingClientRect();
    if (box.top >= innerHeight) break;
    if (box.bottom <= 0) continue;
    if (!card.querySelector("textarea.shot-field") || !card.querySelector(".shot-delete")) return false;
  }
  const field = cards[0].querySelector("textarea, input:not([type=checkbox]):not([type=file])");
  if (!field || field.matches(":disabled")) return false;
  const before = document.activeElement;
  field.focus({ preventScroll: true });
  const focusable = document.activeElement === field;
  field.blur();
  if (before instanceof HTMLElement && before !== document.body) before.focus({ preventScroll: true });
  return focusable ? performance.now() : false;
}

// ---------------------------------------------------------------------------------------------------

await runBench("storyboard", async ({ start, browser }) => {
  const started = Date.now();
  const hosts = [];
  const targets = [];
  for (const build of BUILDS) {
    const programs = await start(build.bin);
    hosts.push(programs);
    const comic = await seedComic(programs.native, `基准漫画 ${SHOTS}`, SHOTS, null);
    const video = await seedVideo(programs.native, programs.tokens.access_token, `基准视频 ${SHOTS}`, SHOTS);
    const order = async (projectId) => (await programs.native("list_shots", { projectId })).map((shot) => shot.id);
    const ids = { comic: [await order(comic), comic], video: [await order(video), video] };
    targets.push(
      { label: `${build.label}landing`, url: programs.origin + "/", usable: landingUsable, arg: null },
      ...KINDS.map((kind) => ({
        label: `${build.label}${kind} ${SHOTS}`,
        url: `${programs.origin}/projects/workspace?id=${encodeURIComponent(ids[kind][1])}`,
        usable: storyboardUsable,
        arg: ids[kind][0],
      })),
    );
  }
  console.log(`Seeded a comic and a video storyboard of ${SHOTS} shots (${BUILDS.length} builds) in ${((Date.now() - started) / 1000).toFixed(0)} s`);

  const { context } = await browser();
  await context.addInitScript(watchLongTasks);
  for (const programs of hosts) await signIn(context, programs);
  report(await interleavedRounds(context, targets, RUNS, { viewport: VIEWPORT, limit: LIMIT }));
});

function report(results) {
  reportLoads(results, RUNS, 20);
  console.log(`\nStoryboard against the landing page of the same build and round`);
  for (const build of BUILDS) {
    const landing = results.get(`${build.label}landing`);
    for (const kind of KINDS) {
      const ratios = results.get(`${build.label}${kind} ${SHOTS}`).map((run, n) => run.time / landing[n].time);
      const middle = median(ratios);
      console.log(
        `  ${(build.label || "this build ").padEnd(10)}${kind.padEnd(6)}${SHOTS} shots: ${ratioFigures(ratios)}; target ≤ ${TARGET}: ${middle <= TARGET ? "met" : "MISSED"}`,
      );
    }
  }
}
