// Build step: writes one HTML page per route (all the same single-page entry; the client router
// picks the page from the location), the not-found page under its two names, and content-hashed
// copies of the page icons, whose links name the copy in their query so a changed icon is fetched
// again.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import type { Plugin } from "vite";

import { NOT_FOUND_FILES, ROUTES } from "../app/route-table.ts";

const HOST_CONFIG_TAG = '<script src="/host-config.js"></script>';

/** The icons the page links, by their public path. */
const ICONS = ["favicon.ico", "icon.svg"] as const;

export function hashedName(file: string, bytes: Uint8Array): string {
  const digest = createHash("sha256").update(bytes).digest("hex").slice(0, 16);
  const dot = file.lastIndexOf(".");
  return `${file.slice(0, dot)}.${digest}${file.slice(dot)}`;
}

/**
 * The exported page from Vite's page: the host's configuration script stands right before the
 * first module script, and each icon link names the content-hashed copy of its icon.
 */
export function finishPage(html: string, hashedIcons: ReadonlyMap<string, string>): string {
  let page = html.replace(/[ \t]*<script src="\/host-config\.js"[^>]*><\/script>\n?/g, "");
  const firstModule = page.search(/<script type="module"/);
  if (firstModule < 0) throw new Error("the page has no module script");
  const indent = /[ \t]*$/.exec(page.slice(0, firstModule))?.[0] ?? "";
  page = page.slice(0, firstModule) + HOST_CONFIG_TAG + "\n" + indent + page.slice(firstModule);
  for (const [icon, hashed] of hashedIcons) {
    const link = `href="/${icon}"`;
    if (!page.includes(link)) throw new Error(`the page does not link /${icon}`);
    page = page.replace(link, `href="/${icon}?${hashed}"`);
  }
  return page;
}

/** Every HTML file the export writes: the route pages, then the not-found pages. */
export function exportedPageFiles(): string[] {
  return [...ROUTES.map((route) => route.file), ...NOT_FOUND_FILES];
}

export function exportPages(): Plugin {
  let publicDir = "";
  return {
    name: "drawlark-export-pages",
    apply: "build",
    configResolved(config) {
      publicDir = config.publicDir;
    },
    enforce: "post",
    generateBundle: {
      order: "post",
      handler(_options, bundle) {
        const entry = bundle["index.html"];
        if (!entry || entry.type !== "asset") throw new Error("the build made no index.html");
        const hashedIcons = new Map<string, string>();
        for (const icon of ICONS) {
          const bytes = readFileSync(path.join(publicDir, icon));
          const hashed = hashedName(icon, bytes);
          hashedIcons.set(icon, hashed);
          this.emitFile({ type: "asset", fileName: hashed, source: bytes });
        }
        const page = finishPage(String(entry.source), hashedIcons);
        entry.source = page;
        for (const file of exportedPageFiles()) {
          if (file !== "index.html") this.emitFile({ type: "asset", fileName: file, source: page });
        }
      },
    },
  };
}
