// Front-end benchmark, run by `npm run bench` after `npm run build`: the size of the embedded front
// end, and the time from a fresh navigation to the signed-in landing page with a stored login, in
// Debian's headless Chromium against the headless host and the cloud stand-in. Prints figures; asserts
// nothing.
//
// DRAWLARK_BIN and CLOUD_STANDIN_BIN name the programs (default: ../build/drawlark and
// ../build/drawlark-cloud-standin); BENCH_RUNS the number of timed loads (default 5).
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants as zlib, gzipSync } from "node:zlib";

import { landingUsable, median, runBench, signIn } from "./bench-support.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outDir = path.join(webDir, "out");
const RUNS = Number(process.env.BENCH_RUNS ?? 5);

const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

function filesUnder(dir) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name));
}

function exportSize() {
  let raw = 0;
  let brotli = 0;
  const files = filesUnder(outDir);
  for (const file of files) {
    const bytes = readFileSync(file);
    raw += bytes.length;
    brotli += brotliCompressSync(bytes, {
      params: { [zlib.BROTLI_PARAM_QUALITY]: 11, [zlib.BROTLI_PARAM_SIZE_HINT]: bytes.length },
    }).length;
  }
  return { files: files.length, raw, brotli };
}

/** Timed loads of the signed-in landing page (stage title laid out) with a stored login. */
async function landingTimes({ start, browser }) {
  const programs = await start();
  const hostUrl = programs.url;
  const origin = programs.origin;
  const { context } = await browser();
  await signIn(context, programs);
  const inPage = [];
  const wall = [];
  const scripts = new Map();
  for (let run = 0; run < RUNS; run += 1) {
    const page = await context.newPage();
    if (run === 0) {
      page.on("response", async (response) => {
        if (!(response.headers()["content-type"] ?? "").includes("javascript")) return;
        const url = new URL(response.url());
        if (url.origin !== origin) return;
        scripts.set(
          url.pathname,
          response.body().catch(() => Buffer.alloc(0)),
        );
      });
    }
    const started = performance.now();
    await page.goto(hostUrl, { waitUntil: "commit" });
    // Navigation start to the first animation frame that has the signed-in stage laid out.
    const shown = await page.waitForFunction(landingUsable, null, { polling: "raf", timeout: 60_000 });
    wall.push(performance.now() - started);
    inPage.push(await shown.jsonValue());
    if (new URL(page.url()).pathname !== "/") throw new Error(`run ${run + 1} ended on ${page.url()}`);
    await page.close();
  }
  const bodies = await Promise.all([...scripts].map(async ([name, body]) => [name, await body]));
  return { inPage, wall, bodies };
}

const size = exportSize();
console.log("Embedded front end (web/out)");
console.log(`  files:                    ${size.files}`);
console.log(`  total:                    ${size.raw} B (${kib(size.raw)})`);
console.log(`  Brotli q11, per file:     ${size.brotli} B (${kib(size.brotli)})`);

await runBench("frame", async (bench) => {
  const { inPage, wall, bodies } = await landingTimes(bench);
  let jsRaw = 0;
  let jsGzip = 0;
  console.log('JavaScript the first page ("/") loads');
  for (const [name, body] of bodies.sort(([a], [b]) => a.localeCompare(b))) {
    const gzip = gzipSync(body, { level: 9 }).length;
    jsRaw += body.length;
    jsGzip += gzip;
    console.log(`  ${name.padEnd(26)}${String(body.length).padStart(8)} B, gzip -9 ${String(gzip).padStart(7)} B`);
  }
  console.log(`  total:                    ${jsRaw} B, gzip -9 ${jsGzip} B (${kib(jsGzip)})`);

  const ms = (values) => values.map((value) => value.toFixed(0)).join(", ");
  console.log(`Navigation to the signed-in landing page, stored login, ${RUNS} runs`);
  console.log(`  in page (navigation start to marker laid out): ${ms(inPage)} ms; median ${median(inPage).toFixed(0)} ms`);
  console.log(`  wall clock (goto to marker seen by the driver): ${ms(wall)} ms; median ${median(wall).toFixed(0)} ms`);
});
