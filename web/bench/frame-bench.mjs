// Front-end benchmark, run by `npm run bench` after `npm run build`: the size of the embedded front
// end, and the time from a fresh navigation to the signed-in landing page with a stored login, in
// Debian's headless Chromium against the headless host and the cloud stand-in. Prints figures; asserts
// nothing.
//
// DRAWLARK_BIN and CLOUD_STANDIN_BIN name the programs (default: ../build/drawlark and
// ../build/drawlark-cloud-standin); BENCH_RUNS the number of timed loads (default 5).
import { randomBytes } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants as zlib, gzipSync } from "node:zlib";

import { startChromium } from "../scripts/chromium.mjs";
import { DRAWLARK_BIN, HOST_READY, STANDIN_BIN, STANDIN_READY, startProgram } from "../scripts/programs.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outDir = path.join(webDir, "out");
const RUNS = Number(process.env.BENCH_RUNS ?? 5);

const SEEDED_PHONE = "13800000000";
const SEEDED_PASSWORD = "password123";
/** The signed-in landing page: the stage heading above the creation cards (no header on "/"). */
const SIGNED_IN_MARKER = "h1.landing-stage-title";

const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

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

async function landingTimes() {
  const cloud = await startProgram(STANDIN_BIN, ["--port", "0"], {}, STANDIN_READY);
  const dataDir = mkdtempSync(path.join(tmpdir(), "drawlark-bench-"));
  let host;
  let chromium;
  try {
    host = await startProgram(
      DRAWLARK_BIN,
      ["--serve", "--port", "0", "--data-dir", dataDir],
      { DRAWLARK_HOST_KEY: randomBytes(16).toString("hex"), NEXT_PUBLIC_CLOUD_API_BASE: cloud.line },
      HOST_READY,
    );
    const hostUrl = host.line;
    const origin = new URL(hostUrl).origin;
    chromium = await startChromium();
    const { context } = chromium;

    // Sign in once through the page; the login stays in local storage.
    const first = await context.newPage();
    await first.goto(hostUrl);
    await first.goto(origin + "/login");
    await first.getByPlaceholder("请输入手机号").fill(SEEDED_PHONE);
    await first.getByPlaceholder("请输入密码").fill(SEEDED_PASSWORD);
    await first.getByRole("button", { name: "登录", exact: true }).click();
    await first.waitForURL(origin + "/");
    await first.locator(SIGNED_IN_MARKER).waitFor({ state: "visible" });
    await first.close();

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
      const shown = await page.waitForFunction(
        (selector) => {
          const marker = document.querySelector(selector);
          return marker && marker.getClientRects().length > 0 ? performance.now() : false;
        },
        SIGNED_IN_MARKER,
        { polling: "raf", timeout: 60_000 },
      );
      wall.push(performance.now() - started);
      inPage.push(await shown.jsonValue());
      if (new URL(page.url()).pathname !== "/") throw new Error(`run ${run + 1} ended on ${page.url()}`);
      await page.close();
    }
    const bodies = await Promise.all([...scripts].map(async ([name, body]) => [name, await body]));
    return { inPage, wall, bodies };
  } finally {
    await chromium?.close();
    await host?.stop();
    await cloud.stop();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

const size = exportSize();
console.log("Embedded front end (web/out)");
console.log(`  files:                    ${size.files}`);
console.log(`  total:                    ${size.raw} B (${kib(size.raw)})`);
console.log(`  Brotli q11, per file:     ${size.brotli} B (${kib(size.brotli)})`);

const { inPage, wall, bodies } = await landingTimes();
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
