// Workspace benchmark, run by `npm run bench:workspace` after `npm run build` and a build of the host
// that embeds it: the storyboard and image tabs of comic and video projects of 200 shots against the
// same pages with 10 shots, in Debian's headless Chromium against the headless host and the cloud
// stand-in. Figures are medians of BENCH_RUNS runs (default 5):
//   - navigation to an interactive storyboard tab: navigation start to the first frame in which every
//     shot card is in the page and a card's field can take the focus;
//   - a reorder by drag (the first card dropped on the lower half of the third, through the page's
//     own drag events): drop to the first frame that shows the new order, and to the end of the
//     reorder_shots answer (the native part of it);
//   - keystroke to paint in a card's field: the input event to the task after the next animation frame;
//   - the longest task (PerformanceObserver "longtask") while loading, reordering, typing and scrolling;
//   - the image tab ("生图工作台") of illustrated shots (full-size uploads): the pictures loaded on
//     opening (fetched, or taken from the thumbnails the storyboard already showed) against the cards
//     on the first screen.
// Prints a table of the figures, the ratios and the targets; exits non-zero only when the harness
// itself fails (a program that does not start, a page that never shows its cards), never on a missed
// target. BENCH_PROFILE=1 adds, for each 200-shot project, the calls of a load with their times, the
// functions with the most self time during a load, a reorder and typing (a CPU profile through the
// page's DevTools session), and what the main thread did inside the long tasks of the scrolling (a
// trace); build the front end with `vite build --minify false` to read the function names.
//
// DRAWLARK_BIN and CLOUD_STANDIN_BIN name the programs (default: ../build/drawlark and
// ../build/drawlark-cloud-standin); BENCH_SIZES the two storyboard lengths (default "10,200").
import { median, runBench, signIn, watchPaints } from "./bench-support.mjs";
import { startProfile } from "./profile.mjs";
import { fullSizePicture, seedComic, seedVideo } from "./workspace-seed.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const [SMALL, LARGE] = (process.env.BENCH_SIZES ?? "10,200").split(",").map(Number);
const PROFILE = process.env.BENCH_PROFILE === "1";
/** Limits for a slow, busy machine, not measurements. */
const LIMIT = 120_000;
/** The picture side of an uploaded shot image: full size, as the image service delivers them. */
const PICTURE_SIDE = 1536;
/** How long no picture request may start before the image tab counts as settled. */
const QUIET_MS = 1500;
const VIEWPORT = { width: 1280, height: 800 };

const TARGETS = { navigation: 2, reorder: 3, keystroke: 1.5, longTask: 50, images: 2 };

/** Runs in every page before its scripts: keeps every long task as {start, duration}. */
function watchLongTasks() {
  window.__bench = { longTasks: [], paints: [] };
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__bench.longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: "longtask", buffered: true });
  } catch {
    window.__bench.unsupported = true;
  }
}

/** The longest task that started between `from` and `to` (page clock), 0 without one. */
async function longestTask(page, from, to = Infinity) {
  return page.evaluate(
    ([start, end]) =>
      window.__bench.longTasks.filter((task) => task.start >= start && task.start <= end).reduce((most, task) => Math.max(most, task.duration), 0),
    [from, to],
  );
}

const pageNow = (page) => page.evaluate(() => performance.now());

/**
 * Resolves with the page clock of the first animation frame in which `count` shot cards are in the
 * page and the first card's field is enabled and takes the focus.
 */
async function waitInteractive(page, count) {
  const handle = await page.waitForFunction(
    (wanted) => {
      const cards = [...document.querySelectorAll("[data-shot-id]")].filter((card) => !card.parentElement?.closest("[data-shot-id]"));
      if (new Set(cards.map((card) => card.getAttribute("data-shot-id"))).size !== wanted) return false;
      const field = cards[0].querySelector("textarea, input:not([type=checkbox]):not([type=file])");
      if (!field || field.matches(":disabled")) return false;
      const before = document.activeElement;
      field.focus({ preventScroll: true });
      const focusable = document.activeElement === field;
      field.blur();
      if (before instanceof HTMLElement && before !== document.body) before.focus({ preventScroll: true });
      return focusable ? performance.now() : false;
    },
    count,
    { polling: "raf", timeout: LIMIT },
  );
  return handle.jsonValue();
}

/** Waits until no request to the host is in flight and none started for `quietMs`. */
async function settle(page, quietMs = 500) {
  let inFlight = 0;
  let last = Date.now();
  const started = () => {
    inFlight += 1;
    last = Date.now();
  };
  const ended = () => {
    inFlight -= 1;
    last = Date.now();
  };
  page.on("request", started);
  page.on("requestfinished", ended);
  page.on("requestfailed", ended);
  try {
    const deadline = Date.now() + LIMIT;
    while (inFlight > 0 || Date.now() - last < quietMs) {
      if (Date.now() > deadline) throw new Error("the page never went quiet");
      await page.waitForTimeout(50);
    }
  } finally {
    page.off("request", started);
    page.off("requestfinished", ended);
    page.off("requestfailed", ended);
  }
}

/**
 * With BENCH_PROFILE=1: a trace of the page's main thread while `action` runs, printed as the time
 * per kind of work (style, layout, paint, script, image decoding…) inside tasks over 50 ms.
 */
async function traced(page, label, action) {
  if (!PROFILE) return action();
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", ({ value }) => events.push(...value));
  const complete = new Promise((resolve) => cdp.once("Tracing.tracingComplete", resolve));
  await cdp.send("Tracing.start", {
    transferMode: "ReportEvents",
    traceConfig: { includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink", "v8"] },
  });
  try {
    return await action();
  } finally {
    await cdp.send("Tracing.end");
    await complete;
    await cdp.detach();
    const main = events.find((event) => event.name === "thread_name" && event.args?.name === "CrRendererMain");
    const onMain = events.filter((event) => main && event.pid === main.pid && event.tid === main.tid && event.ph === "X");
    const long = onMain.filter((event) => event.name === "RunTask" && event.dur > 50_000);
    const inside = new Map();
    for (const task of long)
      for (const event of onMain) {
        if (event === task || event.ts < task.ts || event.ts + event.dur > task.ts + task.dur) continue;
        inside.set(event.name, (inside.get(event.name) ?? 0) + event.dur / 1000);
      }
    const top = [...inside].sort((a, b) => b[1] - a[1]).slice(0, 12);
    console.log(
      `  trace, ${label}: ${long.length} tasks over 50 ms (${long.map((task) => (task.dur / 1000).toFixed(0)).join(", ")} ms); inside them (nested events counted in each level):`,
    );
    for (const [name, time] of top) console.log(`    ${time.toFixed(1).padStart(8)} ms  ${name}`);
  }
}

/** Runs `action` under a CPU profile when `wanted` (and BENCH_PROFILE=1). */
async function profiled(page, wanted, label, action) {
  const stop = wanted ? await startProfile(page) : async () => {};
  try {
    return await action();
  } finally {
    await stop(label);
  }
}

/** Opens the workspace of `projectId` in a fresh page and measures until its storyboard is interactive. */
async function openWorkspace(context, origin, projectId, count, profileLabel = null) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.setViewportSize(VIEWPORT);
  const stopProfile = profileLabel !== null ? await startProfile(page) : async () => {};
  await page.goto(`${origin}/projects/workspace?id=${encodeURIComponent(projectId)}`, { waitUntil: "commit" });
  const shown = await waitInteractive(page, count);
  await stopProfile(profileLabel);
  // What follows the list_shots answer: how long the cards took once the data were in the page.
  const answered = await page.evaluate(() => {
    const entries = performance.getEntriesByType("resource").filter((entry) => entry.name.includes("/invoke/list_shots"));
    return entries.length > 0 ? entries[entries.length - 1].responseEnd : null;
  });
  const longest = await longestTask(page, 0, shown);
  if (PROFILE && profileLabel !== null) {
    const calls = await page.evaluate(() =>
      performance
        .getEntriesByType("resource")
        .filter((entry) => entry.initiatorType === "fetch" || entry.initiatorType === "xmlhttprequest")
        .map((entry) => `${new URL(entry.name).pathname} ${entry.startTime.toFixed(0)}–${entry.responseEnd.toFixed(0)}`),
    );
    const paint = await page.evaluate(() => performance.getEntriesByType("paint").map((entry) => `${entry.name} ${entry.startTime.toFixed(0)}`));
    console.log(`  calls before the storyboard was interactive at ${shown.toFixed(0)} ms, ${profileLabel}: ${[...paint, ...calls].join("; ")}`);
  }
  return { page, shown, listAnswered: answered, afterList: answered === null ? null : shown - answered, longest, problems };
}

/**
 * Drags the first card onto the lower half of the third with the page's own drag events and resolves
 * with the time from the drop to the first frame that shows the new order, and to the end of the
 * reorder_shots answer.
 */
async function reorderOnce(page) {
  return page.evaluate(async (limit) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const outermost = () => [...document.querySelectorAll("[data-shot-id]")].filter((card) => !card.parentElement?.closest("[data-shot-id]"));
    const cards = outermost();
    const order = cards.map((card) => card.getAttribute("data-shot-id"));
    const [source, , target] = cards;
    const handle = source.querySelector('[aria-label="拖拽排序"], [aria-label="拖拽排序或移到其他幕"], [draggable="true"]');
    if (!handle) throw new Error("no drag handle on the first card");
    const expected = [order[1], order[2], order[0], ...order.slice(3)];
    const transfer = new DataTransfer();
    const fire = (element, type, box) =>
      element.dispatchEvent(
        new DragEvent(type, {
          bubbles: true,
          cancelable: true,
          composed: true,
          dataTransfer: transfer,
          clientX: box.left + box.width / 2,
          clientY: box.top + box.height * 0.75,
        }),
      );
    fire(handle, "dragstart", handle.getBoundingClientRect());
    await frame();
    fire(target, "dragenter", target.getBoundingClientRect());
    fire(target, "dragover", target.getBoundingClientRect());
    await frame();
    const dropped = performance.now();
    fire(target, "drop", target.getBoundingClientRect());
    fire(handle, "dragend", handle.getBoundingClientRect());
    return new Promise((resolve, reject) => {
      const check = () => {
        const now = outermost().map((card) => card.getAttribute("data-shot-id"));
        if (now.length === expected.length && now.every((id, n) => id === expected[n])) {
          const shown = performance.now() - dropped;
          const call = performance
            .getEntriesByType("resource")
            .filter((entry) => entry.name.includes("/invoke/reorder_shots") && entry.startTime >= dropped);
          resolve({ shown, answered: call.length > 0 ? call[call.length - 1].responseEnd - dropped : null });
        } else if (performance.now() - dropped > limit) reject(new Error("the new order was never shown"));
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  }, LIMIT);
}

/** Waits until the first card's field is usable again (a move disables the whole tab). */
async function waitEnabled(page) {
  await page.waitForFunction(
    () => {
      const field = document.querySelector("[data-shot-id] textarea");
      return field !== null && !field.matches(":disabled");
    },
    undefined,
    { polling: "raf", timeout: LIMIT },
  );
}

/** Types `text` into the second card's first text field, key by key; resolves with each key's time to paint. */
async function typeInCard(page, text) {
  const field = page.locator("[data-shot-id]").nth(1).locator("textarea").first();
  await field.scrollIntoViewIfNeeded();
  await field.click();
  await page.keyboard.press("End");
  const before = await page.evaluate(() => window.__bench.paints.length);
  for (const [n, key] of [...text].entries()) {
    await page.keyboard.press(key);
    await page.waitForFunction((wanted) => window.__bench.paints.length >= wanted, before + n + 1, { timeout: LIMIT });
  }
  return page.evaluate((from) => window.__bench.paints.slice(from), before);
}

/** Scrolls the list down and up again with the mouse wheel over the cards. */
async function scrollList(page) {
  const box = await page.locator("[data-shot-id]").first().boundingBox();
  if (!box) throw new Error("no card to scroll over");
  await page.mouse.move(box.x + box.width / 2, Math.min(VIEWPORT.height - 20, Math.max(20, box.y + 20)));
  for (const direction of [1, -1])
    for (let step = 0; step < 60; step++) {
      await page.mouse.wheel(0, direction * 400);
      await page.waitForTimeout(25);
    }
}

/**
 * Opens the image tab of an illustrated storyboard (after the storyboard tab went quiet) and counts
 * the pictures fetched until no new one was asked for in QUIET_MS, against the cards on the first screen.
 */
async function openImageTab(page, count) {
  await settle(page);
  let fetched = 0;
  const counted = (request) => {
    if (request.resourceType() === "image" && new URL(request.url()).pathname.startsWith("/vexa-asset/")) fetched += 1;
  };
  page.on("request", counted);
  const from = await pageNow(page);
  try {
    await page.getByRole("tab", { name: "生图工作台" }).click();
    await page.waitForFunction((wanted) => document.querySelectorAll("[aria-label='生图工作台'] [data-shot-id]").length === wanted, count, {
      polling: "raf",
      timeout: LIMIT,
    });
    await settle(page, QUIET_MS);
  } finally {
    page.off("request", counted);
  }
  // A picture the storyboard tab already showed as a thumbnail is taken from the document's own
  // image list without a request, so the pictures the tab holds loaded count as well.
  const { onScreen, loaded } = await page.evaluate(() => {
    const tab = document.querySelector("[aria-label='生图工作台']");
    const cards = [...tab.querySelectorAll("[data-shot-id]")];
    return {
      onScreen: cards.filter((card) => {
        const box = card.getBoundingClientRect();
        return box.height > 0 && box.bottom > 0 && box.top < innerHeight;
      }).length,
      loaded: [...tab.querySelectorAll("img")].filter((image) => image.complete && image.naturalWidth > 0).length,
    };
  });
  const longest = await longestTask(page, from);
  return { fetched, loaded, onScreen, longest };
}

/** Every figure of one project: `illustrated` comic projects also open their image tab. */
async function measureProject(context, origin, project) {
  const { id, count } = project;
  const figures = {
    navigation: [],
    listAnswered: [],
    reorderAnswered: [],
    afterList: [],
    loadTask: [],
    reorder: [],
    reorderTask: [],
    keystroke: [],
    typingTask: [],
    images: [],
  };
  let page;
  const problems = [];
  for (let run = 0; run < RUNS; run++) {
    await page?.close();
    const profile = run === RUNS - 1 && count === LARGE ? `${project.label}, load` : null;
    const opened = await openWorkspace(context, origin, id, count, profile);
    page = opened.page;
    problems.push(...opened.problems);
    figures.navigation.push(opened.shown);
    if (opened.afterList !== null) {
      figures.afterList.push(opened.afterList);
      figures.listAnswered.push(opened.listAnswered);
    }
    figures.loadTask.push(opened.longest);
  }
  await settle(page);

  for (let run = 0; run < RUNS; run++) {
    const from = await pageNow(page);
    const time = await profiled(page, run === RUNS - 1 && count === LARGE, `${project.label}, reorder`, () => reorderOnce(page));
    figures.reorder.push(time.shown);
    if (time.answered !== null) figures.reorderAnswered.push(time.answered);
    await waitEnabled(page);
    await settle(page, 300);
    figures.reorderTask.push(await longestTask(page, from));
  }

  for (let run = 0; run < RUNS; run++) {
    const from = await pageNow(page);
    const paints = await profiled(page, run === RUNS - 1 && count === LARGE, `${project.label}, typing`, () => typeInCard(page, "benchmark!"));
    figures.keystroke.push(median(paints));
    figures.typingTask.push(await longestTask(page, from));
  }
  await page.locator("body").click({ position: { x: 5, y: 5 } });
  await settle(page);

  if (count === LARGE) {
    const from = await pageNow(page);
    await traced(page, `${project.label}, scrolling`, () => scrollList(page));
    figures.scrollTask = await longestTask(page, from);
  }
  await page.close();

  if (project.illustrated) {
    for (let run = 0; run < RUNS; run++) {
      const opened = await openWorkspace(context, origin, id, count);
      problems.push(...opened.problems);
      figures.images.push(await openImageTab(opened.page, count));
      await opened.page.close();
    }
  }
  figures.problems = problems;
  return figures;
}

// ---------------------------------------------------------------------------------------------------

await runBench("workspace", async ({ start, browser }) => {
  const programs = await start();
  const started = Date.now();
  const pictures = [0, 1, 2, 3].map((tint) => fullSizePicture(PICTURE_SIDE, tint));
  const projects = [];
  for (const count of [SMALL, LARGE]) {
    const label = `comic ${count}`;
    projects.push({ label, count, video: false, illustrated: true, id: await seedComic(programs.native, `基准漫画 ${count}`, count, pictures) });
  }
  for (const count of [SMALL, LARGE]) {
    const label = `video ${count}`;
    const id = await seedVideo(programs.native, programs.tokens.access_token, `基准视频 ${count}`, count);
    projects.push({ label, count, video: true, illustrated: false, id });
  }
  console.log(
    `Seeded ${projects.map((project) => project.label).join(", ")} (${PICTURE_SIDE}×${PICTURE_SIDE} PNG uploads of ${(pictures[0].length / 1024).toFixed(0)} KiB) in ${((Date.now() - started) / 1000).toFixed(0)} s`,
  );

  const { context } = await browser();
  await context.addInitScript(watchLongTasks);
  // Keystroke to paint: from each input event to the task after the next animation frame.
  await context.addInitScript(watchPaints, "input");
  if (await signIn(context, programs)) console.log("note: this Chromium does not report long tasks");

  const results = new Map();
  for (const project of projects) results.set(project.label, await measureProject(context, programs.origin, project));
  report(results);
});

function report(results) {
  const ms = (value) => (value === undefined || value === null ? "-" : `${value.toFixed(1)}`);
  const pad = (text, width) => String(text).padStart(width);
  const verdict = (ratio, target) => (ratio <= target ? "met" : "MISSED");
  console.log(`\nWorkspace pages, medians of ${RUNS} runs, ${SMALL} against ${LARGE} shots (times in ms)`);
  console.log(`${"".padEnd(46)}${pad("small", 9)}${pad("large", 9)}${pad("ratio", 8)}${pad("target", 9)}  verdict`);
  for (const kind of ["comic", "video"]) {
    const small = results.get(`${kind} ${SMALL}`);
    const large = results.get(`${kind} ${LARGE}`);
    const row = (label, key, target) => {
      const a = median(small[key]);
      const b = median(large[key]);
      const ratio = b / a;
      console.log(
        `  ${(kind + ": " + label).padEnd(44)}${pad(ms(a), 9)}${pad(ms(b), 9)}${pad(ratio.toFixed(2), 8)}${pad(target === undefined ? "" : "≤ " + target, 9)}  ${target === undefined ? "" : verdict(ratio, target)}`,
      );
    };
    const task = (label, key, target) => {
      const a = Math.max(...small[key]);
      const b = Math.max(...large[key]);
      const judged = target ? `${pad("none>" + TARGETS.longTask, 9)}  ${b > 0 ? "MISSED" : "met"}` : `${pad("", 9)}  (not a target)`;
      console.log(`  ${(kind + ": " + label).padEnd(44)}${pad(ms(a), 9)}${pad(ms(b), 9)}${pad("", 8)}${judged}`);
    };
    row("navigation to interactive storyboard", "navigation", TARGETS.navigation);
    row("  list_shots answered", "listAnswered");
    row("  cards after the list_shots answer", "afterList");
    row("reorder by drag, drop to new order", "reorder", TARGETS.reorder);
    row("  reorder_shots answered", "reorderAnswered");
    row("keystroke to paint", "keystroke", TARGETS.keystroke);
    task("longest task while typing (all runs)", "typingTask", true);
    const scroll = large.scrollTask;
    console.log(
      `  ${(kind + ": longest task scrolling " + LARGE + " shots").padEnd(44)}${pad("", 9)}${pad(ms(scroll), 9)}${pad("", 8)}${pad("none>" + TARGETS.longTask, 9)}  ${scroll > 0 ? "MISSED" : "met"}`,
    );
    task("longest task loading (all runs)", "loadTask", false);
    task("longest task around a reorder (all runs)", "reorderTask", false);
    if (small.images.length > 0) {
      for (const [label, result] of [
        [`${SMALL}`, small],
        [`${LARGE}`, large],
      ]) {
        const loaded = median(result.images.map((opening) => opening.loaded));
        const fetched = median(result.images.map((opening) => opening.fetched));
        const onScreen = median(result.images.map((opening) => opening.onScreen));
        const ratio = Math.max(loaded, fetched) / Math.max(1, onScreen);
        const longest = Math.max(...result.images.map((opening) => opening.longest));
        const name = `${kind}: image tab, ${label} shots`;
        console.log(
          `  ${(name + ": pictures loaded / cards seen").padEnd(44)}${pad(loaded, 9)}${pad(onScreen, 9)}${pad(ratio.toFixed(2), 8)}${pad("≤ " + TARGETS.images, 9)}  ${label === `${LARGE}` ? verdict(ratio, TARGETS.images) : "(not a target)"}`,
        );
        console.log(`  ${(name + ": of which requested").padEnd(44)}${pad(fetched, 9)}`);
        console.log(`  ${(name + ": longest task opening").padEnd(44)}${pad("", 9)}${pad(ms(longest), 9)}`);
      }
    }
    for (const problem of new Set([...small.problems, ...large.problems])) console.log(`  ${kind}: page error: ${problem}`);
  }
  console.log(`\nAll runs (ms):`);
  for (const [label, figures] of results) {
    for (const key of ["navigation", "reorder", "keystroke"])
      console.log(`  ${(label + " " + key).padEnd(28)} ${figures[key].map((value) => value.toFixed(1)).join(", ")}`);
  }
}
