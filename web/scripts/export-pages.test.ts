// @vitest-environment node
// The exported pages as a real build writes them.
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { Window } from "happy-dom";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";

import { exportedPageFiles, finishPage } from "./export-pages.ts";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
let outDir = "";

const read = (file: string) => readFileSync(path.join(outDir, file));
const parsePage = (file: string) => new new Window().DOMParser().parseFromString(read(file).toString(), "text/html");

beforeAll(async () => {
  outDir = mkdtempSync(path.join(tmpdir(), "drawlark-export-"));
  await build({ root: webDir, logLevel: "silent", build: { outDir, emptyOutDir: true } });
}, 120_000);

afterAll(() => {
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

describe("exported pages", () => {
  it("writes one identical page per route and the not-found page under both names", () => {
    const files = exportedPageFiles();
    expect(files).toEqual(
      expect.arrayContaining([
        "index.html",
        "login.html",
        "register.html",
        "forgot-password.html",
        "projects.html",
        "projects/workspace.html",
        "projects/image-creation.html",
        "projects/video-replacement.html",
        "styles.html",
        "characters.html",
        "404.html",
        "_not-found.html",
      ]),
    );
    expect(files).toHaveLength(12);
    const index = read("index.html").toString();
    for (const file of files) expect(read(file).toString(), file).toBe(index);
  });

  it("carries the page shell", () => {
    const doc = parsePage("index.html");
    expect(doc.documentElement.lang).toBe("zh-CN");
    expect(doc.querySelector("meta[charset]")?.getAttribute("charset")).toBe("utf-8");
    expect(doc.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe("width=device-width, initial-scale=1");
    expect(doc.title).toBe("Drawlark");
    expect(doc.querySelector('meta[name="description"]')?.getAttribute("content")).toBe("自媒体 AI 漫画 / 视频创作系统");
    expect(doc.querySelectorAll('link[rel="stylesheet"]')).toHaveLength(1);
  });

  it.each([
    ["favicon.ico", "256x256", "image/x-icon"],
    ["icon.svg", "any", "image/svg+xml"],
  ])("links /%s with a query naming its content-hashed copy", (icon, sizes, type) => {
    const doc = parsePage("index.html");
    const link = [...doc.querySelectorAll('link[rel="icon"]')].find((l) => l.getAttribute("href")?.startsWith(`/${icon}?`));
    expect(link?.getAttribute("sizes")).toBe(sizes);
    expect(link?.getAttribute("type")).toBe(type);
    const copy = link!.getAttribute("href")!.split("?")[1];
    const digest = createHash("sha256").update(read(icon)).digest("hex").slice(0, 16);
    expect(copy).toBe(icon.replace(".", `.${digest}.`));
    expect(read(copy).equals(read(icon))).toBe(true);
  });

  it("loads only script files, the host's configuration first", () => {
    const doc = parsePage("index.html");
    const scripts = [...doc.querySelectorAll("script")];
    for (const script of scripts) expect(script.textContent?.trim(), "inline script").toBe("");
    expect(scripts.map((s) => [s.getAttribute("src")?.replace(/-[\w-]{8}\.js$/, ".js"), s.getAttribute("type")])).toEqual([
      ["/host-config.js", null],
      ["/assets/index.js", "module"],
      ["/theme-init.js", null],
    ]);
    for (const script of scripts.slice(1)) expect(existsSync(path.join(outDir, script.getAttribute("src")!))).toBe(true);
  });

  it("ships the bridge under its fixed name, exporting the page interface and nothing else", async () => {
    const bridge = await import(/* @vite-ignore */ pathToFileURL(path.join(outDir, "assets/bridge.js")).href);
    expect(Object.keys(bridge).sort()).toEqual(["invoke", "invokeBuiltin", "isInsideApp", "listen", "mediaUrl", "unlisten"]);
    expect(bridge.isInsideApp()).toBe(false);
  });

  it("carries the brand mark under both of its names", () => {
    expect(read("favicon.svg").equals(read("icon.svg"))).toBe(true);
  });
});

describe("finishing a page", () => {
  const icons = new Map([["favicon.ico", "favicon.abc.ico"]]);

  it.each([
    [
      "moves the host script right before the first module script",
      '<head>\n  <script type="module" src="/a.js"></script>\n  <script src="/host-config.js" ></script>\n<link rel="icon" href="/favicon.ico"></head>',
      '<head>\n  <script src="/host-config.js"></script>\n  <script type="module" src="/a.js"></script>\n<link rel="icon" href="/favicon.ico?favicon.abc.ico"></head>',
    ],
    [
      "adds it when the page lacks it",
      '<script type="module" src="/a.js"></script><link href="/favicon.ico">',
      '<script src="/host-config.js"></script>\n<script type="module" src="/a.js"></script><link href="/favicon.ico?favicon.abc.ico">',
    ],
  ])("%s", (_case, html, expected) => {
    expect(finishPage(html, icons)).toBe(expected);
  });

  it.each([
    ["no module script", '<link href="/favicon.ico">'],
    ["no icon link", '<script type="module" src="/a.js"></script>'],
  ])("refuses a page with %s", (_case, html) => {
    expect(() => finishPage(html, icons)).toThrow();
  });
});
