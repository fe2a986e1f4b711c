// Replacement page benchmark, run by `npm run bench:replacement` after `npm run build` and a build of
// the host that embeds it: the marking editor of "/projects/video-replacement" on a 60-minute clip
// (86,400 frames, 500 shots, 200 of them marked) against a 1-minute clip (10 shots, 4 marked), and a
// long video's batch of 25 segments, in Debian's headless Chromium against the headless host and the
// cloud stand-in. Figures are medians of BENCH_RUNS runs (default 5):
//   - navigation to an interactive editor: navigation start to the first frame in which the clip's
//     frame image is decoded and shown and the picture area is the element under its own centre
//     (it takes the pointer); target ratio ≤ 2;
//   - a box drawn with the mouse on an unmarked shot: pointer up to the end of the
//     save_replacement_project answer; target ratio ≤ 2;
//   - a 2 s drag of the frame slider (four moves of 200 ms with three pauses of 400 ms): the
//     replacement_frame commands sent against the pauses the page saw (input events 85 ms or more
//     apart, its wait for a settled frame: at most one a pause, and one for the stop; a busy machine
//     can hold a move back that long, which the page rightly takes for a pause), and each stop (the
//     last input event before a pause or the release) to the first frame showing the new image; the
//     95th percentile over all runs, target ratio ≤ 1.5;
//   - the longest task (PerformanceObserver "longtask") while dragging the slider, scrolling the shot
//     chips and drawing: none over 50 ms;
//   - a batch of 25 segments of 15 s (a 375 s clip, each window marked), started from "生成成片" and
//     its confirmation: the most segments in flight at once (a segment from its first request to the
//     end of its cache_replacement_segment answer), the most cloud requests (request look-ups, task
//     polls, submissions) in flight at once, the cloud polls a second (the most in any 5 s, the
//     segments' poll period), and keystroke to paint during the run against the idle page, ≤ 1.5 ×.
//     The keys are Enter on the view switch of the "参考视频" card, turning between the marking view
//     and the grey preview: the card's controls that stay on screen and usable while a batch runs (the
//     editor is locked then); a key's time runs from its event to the task after the next animation
//     frame, so it holds the page's render of the other view.
// Prints a table of the figures, the ratios and the targets; exits non-zero only when the harness
// itself fails (a program that does not start, a page that never shows its frame), never on a missed
// target. BENCH_PROFILE=1 adds a CPU profile of the 60-minute clip's load, its first box and a slider
// drag (the functions with the most self time; BENCH_PROFILE_DIR keeps the profiles). To read their
// names, build an export with `npx vite build --minify false --outDir DIR` and name it BENCH_WEB_OUT:
// the page's scripts then come from there, with no rebuild of the host.
//
// The clips are made once by FFmpeg (replacement-seed.mjs) into BENCH_MEDIA_DIR, by default a folder
// of the temporary directory; the first run spends a few minutes on them. DRAWLARK_BIN and
// CLOUD_STANDIN_BIN name the programs (default: ../build/drawlark and ../build/drawlark-cloud-standin);
// BENCH_LONG_SECONDS shortens the long clip for a quick try of the harness.
import { startChromium } from "../scripts/chromium.mjs";
import { serveExport, startProfile } from "./profile.mjs";
import {
  benchClip,
  evenShots,
  FPS,
  importClip,
  placeClip,
  prepareForBatch,
  seedReplacement,
  startPrograms,
  workingClip,
} from "./replacement-seed.mjs";

const RUNS = Number(process.env.BENCH_RUNS ?? 5);
const PROFILE = process.env.BENCH_PROFILE === "1";
/** "editor" or "batch" measures only that part. */
const ONLY = process.env.BENCH_ONLY ?? "";
/** Limits for a slow, busy machine, not measurements. */
const LIMIT = 120_000;
const VIEWPORT = { width: 1400, height: 1000 };
/** The long clip's seconds: BENCH_LONG_SECONDS for a quick try of the harness. */
const LONG_SECONDS = Number(process.env.BENCH_LONG_SECONDS ?? 3600);
const CLIPS = [
  { label: "1 min", seconds: 60, shots: 10, marked: 4 },
  { label: `${LONG_SECONDS / 60} min`, seconds: LONG_SECONDS, shots: 500, marked: 200 },
];
const BATCH_SEGMENTS = 25;
/** The frames of a segment window: 15 s. */
const WINDOW = 360;
/** The marked frames at the start of each batch window. */
const MARKED_FRAMES = 12;
/** How long the stand-in keeps a task queued: the run lasts a few poll rounds. */
const TASK_MS = 15_000;
/** The batch is watched until every segment is cached, or this long. */
const BATCH_LIMIT_MS = 240_000;
/** Keystrokes on the idle page, and the pause after each keystroke. */
const KEYS = 10;
const KEY_GAP_MS = 300;
/** The slider drag: moving phases and the pauses between them. */
const MOVE_MS = 200;
const PAUSE_MS = 400;
const MOVES = 4;
/** The page's wait for a settled frame before it asks for the frame's image (FRAME_DEBOUNCE_MS). */
const FRAME_DEBOUNCE_MS = 85;

const TARGETS = { navigation: 2, draw: 2, stop: 1.5, longTask: 50, inFlight: 10, polls: 2.5, keystroke: 1.5 };

const ms = (value) => (value === undefined || value === null || Number.isNaN(value) ? "-" : `${value.toFixed(1)}`);
const pad = (text, width) => String(text).padStart(width);
const verdict = (ok) => (ok ? "met" : "MISSED");
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length === 0 ? NaN : sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};

/**
 * Runs in every page before its scripts: keeps every long task, the time to paint after each input
 * event, the slider's input events and each new frame image the editor showed.
 */
function watchPage() {
  window.__bench = { longTasks: [], paints: [], inputs: [], shown: [], pointerUps: [] };
  performance.setResourceTimingBufferSize(100_000);
  try {
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__bench.longTasks.push({ start: entry.startTime, duration: entry.duration });
    }).observe({ type: "longtask", buffered: true });
  } catch {
    window.__bench.unsupported = true;
  }
  document.addEventListener(
    "input",
    (event) => {
      if (event.target instanceof HTMLInputElement && event.target.type === "range")
        window.__bench.inputs.push({ at: event.timeStamp, value: Number(event.target.value) });
    },
    true,
  );
  // A key's time to paint: from its event to the task after the next animation frame, which runs
  // once the frame that shows the key's effect was painted.
  document.addEventListener(
    "keydown",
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
  document.addEventListener("pointerup", (event) => window.__bench.pointerUps.push(event.timeStamp), true);
  // Each new, decoded frame image, at the animation frame that first has it.
  let last = null;
  const look = () => {
    const image = document.querySelector(".shot-editor-picture-ready img");
    if (image && image.src !== last && image.complete && image.naturalWidth > 0) {
      last = image.src;
      window.__bench.shown.push({ at: performance.now(), alt: image.alt });
    }
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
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

/** The commands named `name` the page sent while `action` ran (and until it resolved). */
async function countCommands(page, name, action) {
  let count = 0;
  const counted = (request) => {
    if (new URL(request.url()).pathname === `/invoke/${name}`) count += 1;
  };
  page.on("request", counted);
  try {
    const result = await action();
    return { result, count };
  } finally {
    page.off("request", counted);
  }
}

/**
 * Resolves with the page clock of the first animation frame in which the editor shows a decoded frame
 * image and the picture area is what a pointer at its centre lands on.
 */
async function waitInteractive(page) {
  const handle = await page.waitForFunction(
    () => {
      const picture = document.querySelector(".shot-editor-picture-ready");
      const image = picture?.querySelector("img");
      if (!picture || !image || !image.complete || image.naturalWidth === 0) return false;
      const box = picture.getBoundingClientRect();
      if (box.width === 0 || box.bottom < 0 || box.top > innerHeight) return false;
      const hit = document.elementFromPoint(box.left + box.width / 2, Math.min(innerHeight - 1, box.top + box.height / 2));
      return hit !== null && picture.contains(hit) ? performance.now() : false;
    },
    undefined,
    { polling: "raf", timeout: LIMIT },
  );
  return handle.jsonValue();
}

async function openEditor(context, origin, projectId, profileLabel = null) {
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.setViewportSize(VIEWPORT);
  const stop = profileLabel ? await startProfile(page) : async () => {};
  await page.goto(`${origin}/projects/video-replacement?id=${encodeURIComponent(projectId)}`, { waitUntil: "commit" });
  const shown = await waitInteractive(page);
  await stop(profileLabel);
  const longest = await longestTask(page, 0, shown);
  return { page, shown, longest, problems };
}

const slider = (page) => page.getByRole("slider", { name: "选择视频画面" });
const chips = (page) => page.getByRole("group", { name: "参考视频镜头" }).getByRole("button");

/** Waits until the editor shows the decoded image of the frame it is on. */
async function frameReady(page) {
  await page.waitForFunction(
    () => {
      const image = document.querySelector(".shot-editor-picture-ready img");
      return image !== null && image.complete && image.naturalWidth > 0;
    },
    undefined,
    { polling: "raf", timeout: LIMIT },
  );
}

/**
 * Opens an unmarked shot (the `n`th of those left, or the last) with its chip and drags a box over its picture; resolves with the
 * time from pointer up to the end of the save_replacement_project answer, and the longest task.
 */
async function drawOnce(page, n) {
  const unmarked = await chips(page).evaluateAll((buttons) =>
    buttons.map((button, index) => (button.querySelector('[aria-label="已标记"]') ? -1 : index)).filter((index) => index >= 0),
  );
  if (unmarked.length === 0) throw new Error("no unmarked shot left to draw on");
  const chip = chips(page).nth(unmarked[Math.min(n, unmarked.length - 1)]);
  await chip.scrollIntoViewIfNeeded();
  await chip.click();
  await page.waitForFunction((element) => element.getAttribute("aria-pressed") === "true", await chip.elementHandle(), { timeout: LIMIT });
  await frameReady(page);
  const area = await page.locator(".shot-editor-picture").boundingBox();
  const from = await pageNow(page);
  const saved = page.waitForResponse((response) => new URL(response.url()).pathname === "/invoke/save_replacement_project", { timeout: LIMIT });
  await page.mouse.move(area.x + area.width * 0.25, area.y + area.height * 0.2);
  await page.mouse.down();
  await page.mouse.move(area.x + area.width * 0.6, area.y + area.height * 0.85, { steps: 8 });
  await page.mouse.up();
  await (await saved).finished();
  const time = await page.evaluate((start) => {
    const up = window.__bench.pointerUps.filter((at) => at >= start).at(-1);
    const call = performance
      .getEntriesByType("resource")
      .find((entry) => entry.name.includes("/invoke/save_replacement_project") && entry.startTime >= up);
    return call ? call.responseEnd - up : null;
  }, from);
  if (time === null) throw new Error("the drawn box was not saved");
  return { time, longest: await longestTask(page, from) };
}

/**
 * Drags the slider's thumb for MOVES phases of MOVE_MS with PAUSE_MS pauses between them, releases it,
 * and waits for the last frame; resolves with the commands sent, the stops and their time to the new image.
 */
async function dragSlider(page, run) {
  const input = slider(page);
  await input.scrollIntoViewIfNeeded();
  const box = await input.boundingBox();
  const y = box.y + box.height / 2;
  // Start at a different place each run; a click on the track puts the thumb under the pointer.
  let x = box.x + box.width * (0.1 + 0.05 * run);
  await page.mouse.click(x, y);
  await frameReady(page);
  await page.waitForTimeout(200);
  const from = await pageNow(page);
  const { count } = await countCommands(page, "replacement_frame", async () => {
    await page.mouse.down();
    for (let phase = 0; phase < MOVES; phase++) {
      const until = Date.now() + MOVE_MS;
      while (Date.now() < until) {
        x += 2;
        await page.mouse.move(x, y);
        await page.waitForTimeout(16);
      }
      if (phase < MOVES - 1) await page.waitForTimeout(PAUSE_MS);
    }
    await page.mouse.up();
    // The frame of the stop.
    await page.waitForFunction(
      (start) => {
        const inputs = window.__bench.inputs.filter((input) => input.at >= start);
        const last = inputs.at(-1);
        return last !== undefined && window.__bench.shown.some((shown) => shown.at > last.at);
      },
      from,
      { polling: "raf", timeout: LIMIT },
    );
  });
  const { stops, longest, settled, answers } = await page.evaluate(
    ([start, pauseMs, debounceMs]) => {
      const inputs = window.__bench.inputs.filter((input) => input.at >= start);
      // A stop: an input followed by none for most of a pause (or the last one).
      const stopsAt = inputs.filter((input, n) => n === inputs.length - 1 || inputs[n + 1].at - input.at > pauseMs * 0.6);
      const result = stopsAt.map((stop, n) => {
        const next = inputs.find((input) => input.at > stop.at)?.at ?? Infinity;
        const shown = window.__bench.shown.find((image) => image.at > stop.at && image.at < next);
        return { n, shown: shown ? shown.at - stop.at : null };
      });
      const longest = window.__bench.longTasks.filter((task) => task.start >= start).reduce((most, task) => Math.max(most, task.duration), 0);
      // The pauses as the page saw them: input events further apart than its wait for a settled
      // frame (a busy machine can hold back a move of the drag that long too).
      const settled = inputs.filter((input, n) => n > 0 && input.at - inputs[n - 1].at >= debounceMs).length;
      const answers = performance
        .getEntriesByType("resource")
        .filter((entry) => entry.name.includes("/invoke/replacement_frame") && entry.startTime >= start)
        .map((entry) => entry.responseEnd - entry.startTime);
      return { stops: result, longest, settled, answers };
    },
    [from, PAUSE_MS, FRAME_DEBOUNCE_MS],
  );
  return { count, pauses: MOVES - 1, settled, answers, stops, longest };
}

/** Scrolls the shot chips to their end and back with the mouse wheel; resolves with the longest task. */
async function scrollChips(page) {
  const group = page.getByRole("group", { name: "参考视频镜头" });
  await group.scrollIntoViewIfNeeded();
  const box = await group.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const from = await pageNow(page);
  const width = await group.evaluate((element) => element.scrollWidth - element.clientWidth);
  const steps = Math.min(80, Math.max(10, Math.ceil(width / 400)));
  for (const direction of [1, -1])
    for (let step = 0; step < steps; step++) {
      await page.mouse.wheel(direction * Math.max(400, Math.ceil(width / steps)), 0);
      await page.waitForTimeout(25);
    }
  return longestTask(page, from);
}

const viewButton = (page, name) => page.getByRole("group", { name: "视频视图" }).getByRole("button", { name });

/**
 * Switches the "参考视频" card between its marking and grey preview views `count` times with the
 * keyboard (Enter on the focused view button, the controls of the card that stay on screen and
 * usable while a batch runs), each to its paint; resolves with each key's time to paint.
 */
async function switchesToPaint(page, count, gapMs, limit = LIMIT) {
  const times = [];
  for (let n = 0; n < count; n++) {
    const onSource = (await viewButton(page, "人物标记").getAttribute("aria-pressed")) === "true";
    const target = viewButton(page, onSource ? "灰度预览" : "人物标记");
    await target.focus({ timeout: limit });
    const before = await page.evaluate(() => window.__bench.paints.length);
    await page.keyboard.press("Enter");
    await page.waitForFunction((wanted) => window.__bench.paints.length >= wanted, before + 1, { timeout: limit });
    await page.waitForFunction((element) => element.getAttribute("aria-pressed") === "true", await target.elementHandle(), { timeout: limit });
    times.push(await page.evaluate((at) => window.__bench.paints[at], before));
    await page.waitForTimeout(gapMs);
  }
  return times;
}

async function measureEditor(context, origin, project) {
  const figures = {
    navigation: [],
    loadTask: [],
    draw: [],
    drawTask: [],
    stops: [],
    unshown: 0,
    commands: [],
    pauses: [],
    settled: [],
    answers: [],
    dragTask: [],
    scrollTask: [],
    problems: [],
  };
  let page;
  for (let run = 0; run < RUNS; run++) {
    await page?.close();
    const label = PROFILE && run === RUNS - 1 && project === CLIPS[1] ? `${project.label}, load` : null;
    const opened = await openEditor(context, origin, project.id, label);
    page = opened.page;
    figures.problems.push(...opened.problems);
    figures.navigation.push(opened.shown);
    figures.loadTask.push(opened.longest);
  }
  await page.waitForTimeout(500);
  for (let run = 0; run < RUNS; run++) {
    // The first box drawn on the page: the one that meets code not run before.
    const stop = PROFILE && run === 0 && project === CLIPS[1] ? await startProfile(page) : async () => {};
    const drawn = await drawOnce(page, run);
    await stop(`${project.label}, drawing a box`);
    figures.draw.push(drawn.time);
    figures.drawTask.push(drawn.longest);
  }
  for (let run = 0; run < RUNS; run++) {
    const stop = PROFILE && run === RUNS - 1 && project === CLIPS[1] ? await startProfile(page) : async () => {};
    const dragged = await dragSlider(page, run);
    await stop(`${project.label}, slider drag`);
    figures.commands.push(dragged.count);
    figures.pauses.push(dragged.pauses);
    figures.settled.push(dragged.settled);
    figures.answers.push(...dragged.answers);
    figures.dragTask.push(dragged.longest);
    for (const stopped of dragged.stops) {
      if (stopped.shown === null) figures.unshown += 1;
      else figures.stops.push(stopped.shown);
    }
  }
  for (let run = 0; run < 2; run++) figures.scrollTask.push(await scrollChips(page));
  await page.close();
  return figures;
}

/** The batch: 25 marked windows of a 375 s clip, run from the page while its requests are watched. */
async function measureBatch(context, programs, projectId) {
  await programs.control("POST", "/__control/replacement", { complete_after_ms: TASK_MS });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.setViewportSize(VIEWPORT);
  await page.goto(`${programs.origin}/projects/video-replacement?id=${encodeURIComponent(projectId)}`, { waitUntil: "commit" });
  await waitInteractive(page);
  await page.locator(".replacement-segments").waitFor({ timeout: LIMIT });
  await page.waitForTimeout(1000);
  const idle = await switchesToPaint(page, KEYS, KEY_GAP_MS);

  // Every cloud request and the segment commands, with the page clock of their start and end.
  const requests = [];
  const open = new Map();
  const kindOf = (url) => {
    const { pathname } = new URL(url);
    if (pathname.includes("/videos/replacement/request/")) return { kind: "lookup", key: decodeURIComponent(pathname.replace(/^.*\/request\//, "")) };
    if (/\/videos\/task\/[^/]+$/.test(pathname)) return { kind: "poll", key: decodeURIComponent(pathname.replace(/^.*\/task\//, "")) };
    if (pathname === "/invoke/submit_replacement_video") return { kind: "submit" };
    if (pathname === "/invoke/cache_replacement_segment") return { kind: "cache" };
    return null;
  };
  const started = Date.now();
  const onRequest = (request) => {
    const kind = kindOf(request.url());
    if (!kind) return;
    const entry = {
      ...kind,
      start: Date.now() - started,
      end: null,
      args: kind.kind === "submit" || kind.kind === "cache" ? JSON.parse(request.postData() ?? "{}") : null,
      answer: null,
    };
    requests.push(entry);
    open.set(request, entry);
  };
  const onEnd = async (request) => {
    const entry = open.get(request);
    if (!entry) return;
    entry.end = Date.now() - started;
    open.delete(request);
    if (entry.kind === "submit")
      entry.answer = await request
        .response()
        .then((response) => response?.json())
        .catch(() => null);
  };
  page.on("request", onRequest);
  page.on("requestfinished", onEnd);
  page.on("requestfailed", onEnd);

  // The stand-in's own count of queued tasks, sampled.
  let queuedMost = 0;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const { submissions } = await programs.control("GET", "/__control/replacement");
      queuedMost = Math.max(queuedMost, submissions.filter((submission) => submission.status === "queued").length);
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  })().catch(() => undefined);

  const from = await pageNow(page);
  const startButton = page.getByRole("button", { name: /生成成片/ });
  await page.waitForFunction((element) => !element.disabled, await startButton.elementHandle(), { timeout: LIMIT });
  await startButton.click();
  const confirm = page.getByRole("alertdialog");
  await confirm.waitFor({ timeout: LIMIT });
  await confirm.getByRole("button", { name: "开始生成" }).click();

  const busy = [];
  const deadline = Date.now() + BATCH_LIMIT_MS;
  while (Date.now() < deadline) {
    const cached = requests.filter((entry) => entry.kind === "cache" && entry.end !== null).length;
    if (cached >= BATCH_SEGMENTS) break;
    // A key pressed while the grey preview button is disabled (a preview found outdated) is skipped.
    if (await viewButton(page, "灰度预览").isEnabled()) busy.push(...(await switchesToPaint(page, 1, 0, 10_000).catch(() => [])));
    await page.waitForTimeout(KEY_GAP_MS);
  }
  const elapsed = Date.now() - started;
  sampling = false;
  await sampler;
  page.off("request", onRequest);
  page.off("requestfinished", onEnd);
  page.off("requestfailed", onEnd);
  const longest = await longestTask(page, from);
  const statuses = await page.locator(".replacement-segment-status").allTextContents();
  await page.close();

  const { draft } = await programs.native("get_replacement_project", { projectId });
  const segments = draft.batch?.segments ?? [];
  // A segment's life: from the first look-up of its request (or its submission) to its cache answer.
  const lives = segments.map((segment, index) => {
    const requestId = segment.request?.id;
    const taskId = segment.task?.id;
    const mine = requests.filter(
      (entry) =>
        (entry.kind === "lookup" && entry.key === requestId) ||
        (entry.kind === "poll" && entry.key === taskId) ||
        (entry.kind === "submit" && entry.args?.requestId === requestId) ||
        (entry.kind === "cache" && entry.args?.index === index),
    );
    if (mine.length === 0) return null;
    const cache = mine.find((entry) => entry.kind === "cache");
    return { start: Math.min(...mine.map((entry) => entry.start)), end: cache?.end ?? Infinity };
  });
  const most = (intervals) => {
    const events = intervals
      .flatMap((life) => [
        [life.start, 1],
        [life.end ?? elapsed, -1],
      ])
      .sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    let now = 0;
    let top = 0;
    for (const [, change] of events) top = Math.max(top, (now += change));
    return top;
  };
  const cloudRequests = requests.filter((entry) => entry.kind !== "cache");
  const polls = requests.filter((entry) => entry.kind === "poll" || entry.kind === "lookup").map((entry) => entry.start);
  let pollWindow = 0;
  for (const at of polls) pollWindow = Math.max(pollWindow, polls.filter((other) => other >= at && other < at + 5000).length);
  return {
    segments: segments.length,
    submitted: requests.filter((entry) => entry.kind === "submit").length,
    cached: requests.filter((entry) => entry.kind === "cache" && entry.end !== null).length,
    statuses,
    seconds: elapsed / 1000,
    segmentsInFlight: most(lives.filter((life) => life !== null)),
    requestsInFlight: most(cloudRequests),
    queuedMost,
    polls: polls.length,
    pollRate: pollWindow / 5,
    pollAverage: polls.length / (elapsed / 1000),
    idle: median(idle),
    busy: median(busy),
    keys: busy.length,
    longest,
    problems,
  };
}

// ---------------------------------------------------------------------------------------------------

const programs = await startPrograms();
let chromium;
let failed = false;
try {
  const started = Date.now();
  const editor = ONLY !== "batch";
  const batchSeconds = (BATCH_SEGMENTS * WINDOW) / FPS;
  if (editor) for (const clip of CLIPS) clip.file = workingClip(clip.seconds);
  const batchFile = ONLY !== "editor" ? workingClip(batchSeconds) : null;
  console.log(`Clips ready in ${((Date.now() - started) / 1000).toFixed(0)} s`);

  if (editor) {
    // One import of the 1-minute clip through the host, for its time (an hour's import is not waited for).
    const imported = await importClip(programs, benchClip(60));
    console.log(
      `Import of the 1-minute clip through the host: ${imported.seconds.toFixed(1)} s (${imported.clip.frames} frames, ${imported.clip.width}×${imported.clip.height})`,
    );
    for (const clip of CLIPS) {
      const placed = placeClip(programs, clip.file, clip.seconds, `基准 ${clip.label}.mp4`);
      const { id } = await seedReplacement(programs, `基准换人 ${clip.label}`, placed, evenShots(placed.frames, clip.shots, clip.marked));
      clip.id = id;
    }
  }
  let batchProject = null;
  if (batchFile !== null) {
    const batchClip = placeClip(programs, batchFile, batchSeconds, "基准批量.mp4");
    // Each window: a short marked shot and the rest of its 15 s unmarked, so that the grey preview
    // (made for the marked frames) stays short while every window is generated.
    const batchShots = Array.from({ length: BATCH_SEGMENTS }, (_, n) => [
      { end: n * WINDOW + MARKED_FRAMES, marks: [{ frame: n * WINDOW + 2, person: 1, track: 1, automatic: true, box: [0.3, 0.2, 0.7, 0.9] }] },
      { end: (n + 1) * WINDOW, marks: [] },
    ]).flat();
    batchProject = await seedReplacement(programs, "基准批量换人", batchClip, batchShots);
    const preparing = Date.now();
    await prepareForBatch(programs, batchProject.id, batchProject.draft);
    console.log(`Grey preview of the batch's marked shots: ${((Date.now() - preparing) / 1000).toFixed(0)} s`);
  }
  console.log(`Seeded in ${((Date.now() - started) / 1000).toFixed(0)} s`);

  chromium = await startChromium();
  const { context } = chromium;
  await context.addInitScript(watchPage);
  await serveExport(context, programs.origin);
  const first = await context.newPage();
  await first.goto(programs.url);
  await first.evaluate((login) => {
    localStorage.setItem("vexa_access_token", login.access_token);
    localStorage.setItem("vexa_refresh_token", login.refresh_token);
    localStorage.setItem("vexa_auth_session", crypto.randomUUID());
  }, programs.tokens);
  if (await first.evaluate(() => window.__bench.unsupported === true)) console.log("note: this Chromium does not report long tasks");
  await first.close();

  const results = new Map();
  if (ONLY !== "batch") for (const clip of CLIPS) results.set(clip.label, await measureEditor(context, programs.origin, clip));
  const batch = batchProject !== null ? await measureBatch(context, programs, batchProject.id) : null;
  report(results, batch);
} catch (error) {
  failed = true;
  console.error(`replacement benchmark failed: ${error.stack ?? error}`);
} finally {
  await chromium?.close();
  await programs.stop();
}
if (failed) process.exitCode = 1;

function report(results, batch) {
  if (results.size === CLIPS.length) reportEditor(results);
  if (batch !== null) reportBatch(batch);
  for (const [label, figures] of [...results, ["batch", batch ?? { problems: [] }]])
    for (const problem of new Set(figures.problems)) console.log(`  ${label}: page error: ${problem}`);
}

function reportEditor(results) {
  const [small, large] = CLIPS.map((clip) => results.get(clip.label));
  console.log(
    `\nReplacement page, medians of ${RUNS} runs, ${CLIPS[0].label} (${CLIPS[0].shots} shots) against ${CLIPS[1].label} (${CLIPS[1].shots} shots, ${CLIPS[1].marked} marked); times in ms`,
  );
  console.log(`${"".padEnd(50)}${pad(CLIPS[0].label, 9)}${pad(CLIPS[1].label, 9)}${pad("ratio", 8)}${pad("target", 10)}  verdict`);
  const row = (label, a, b, target) => {
    const ratio = b / a;
    console.log(
      `  ${label.padEnd(48)}${pad(ms(a), 9)}${pad(ms(b), 9)}${pad(ratio.toFixed(2), 8)}${pad(target === undefined ? "" : "≤ " + target, 10)}  ${target === undefined ? "" : verdict(ratio <= target)}`,
    );
  };
  const line = (label, a, b, target, ok) =>
    console.log(`  ${label.padEnd(48)}${pad(a, 9)}${pad(b, 9)}${pad("", 8)}${pad(target, 10)}  ${ok === undefined ? "" : verdict(ok)}`);
  row("navigation to an interactive editor", median(small.navigation), median(large.navigation), TARGETS.navigation);
  row("box drawn to save_replacement_project answered", median(small.draw), median(large.draw), TARGETS.draw);
  row("slider stop to frame shown, p95", percentile(small.stops, 95), percentile(large.stops, 95), TARGETS.stop);
  row("slider stop to frame shown, median", median(small.stops), median(large.stops));
  row("  replacement_frame answered, median", median(small.answers), median(large.answers));
  // At most one command for each pause the page saw (no input for its 85 ms) and one for the stop.
  const sum = (values) => values.reduce((a, b) => a + b, 0);
  const commands = (figures) => `${sum(figures.commands)}/${sum(figures.settled) + figures.settled.length}`;
  const commandsOk = (figures) => figures.commands.every((count, n) => count <= figures.settled[n] + 1);
  line("replacement_frame sent / 85 ms pauses+stops", commands(small), commands(large), "≤ 1 each", commandsOk(small) && commandsOk(large));
  const planned = (figures) => `${sum(figures.settled)}/${sum(figures.pauses)}`;
  line("  85 ms pauses seen / pauses made (all drags)", planned(small), planned(large), "");
  line("  most in one 2 s drag", Math.max(...small.commands), Math.max(...large.commands), "");
  line("  stops whose frame was not shown in the pause", small.unshown, large.unshown, "");
  const task = (figures, key) => Math.max(...figures[key]);
  for (const [label, key] of [
    ["longest task dragging the slider", "dragTask"],
    ["longest task scrolling the shot chips", "scrollTask"],
    ["longest task drawing", "drawTask"],
  ])
    line(
      label,
      ms(task(small, key)),
      ms(task(large, key)),
      `≤ ${TARGETS.longTask}`,
      task(large, key) <= TARGETS.longTask && task(small, key) <= TARGETS.longTask,
    );
  line("longest task loading (not a target)", ms(task(small, "loadTask")), ms(task(large, "loadTask")), "");
  console.log(`\nAll runs (ms):`);
  for (const [label, figures] of results)
    for (const key of ["navigation", "draw", "stops"])
      console.log(`  ${(label + " " + key).padEnd(20)} ${figures[key].map((value) => value.toFixed(1)).join(", ")}`);
}

function reportBatch(batch) {
  console.log(
    `\nBatch of ${BATCH_SEGMENTS} segments (${batch.segments} in the plan): ${batch.submitted} submitted, ${batch.cached} cached in ${batch.seconds.toFixed(0)} s; statuses ${summary(batch.statuses)}`,
  );
  const batchLine = (label, value, target, ok) =>
    console.log(`  ${label.padEnd(48)}${pad(value, 9)}${pad(target, 10)}  ${ok === undefined ? "" : verdict(ok)}`);
  batchLine("segments in flight at once, most", batch.segmentsInFlight, `≤ ${TARGETS.inFlight}`, batch.segmentsInFlight <= TARGETS.inFlight);
  batchLine("cloud requests in flight at once, most", batch.requestsInFlight, `≤ ${TARGETS.inFlight}`, batch.requestsInFlight <= TARGETS.inFlight);
  batchLine("tasks queued at the stand-in at once, most", batch.queuedMost, `≤ ${TARGETS.inFlight}`, batch.queuedMost <= TARGETS.inFlight);
  batchLine("cloud polls a second, most in any 5 s", batch.pollRate.toFixed(2), `≤ ${TARGETS.polls}`, batch.pollRate <= TARGETS.polls);
  batchLine("cloud polls a second, whole run", batch.pollAverage.toFixed(2), "");
  batchLine(`keystroke to paint, idle (median of ${KEYS})`, ms(batch.idle), "");
  batchLine(`keystroke to paint, running (median of ${batch.keys})`, ms(batch.busy), "");
  batchLine("  ratio", (batch.busy / batch.idle).toFixed(2), `≤ ${TARGETS.keystroke}`, batch.busy / batch.idle <= TARGETS.keystroke);
  batchLine("longest task during the run (not a target)", ms(batch.longest), "");
}

function summary(statuses) {
  const counts = new Map();
  for (const status of statuses) counts.set(status, (counts.get(status) ?? 0) + 1);
  return [...counts].map(([status, count]) => `${status} ×${count}`).join(", ");
}
