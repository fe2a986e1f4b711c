// Renders the drawn SVG sources of the landing page into the raster files the pages load:
// public/landing-bg.png and the lamp parts public/stage-spotlight/*.webp (with transparency).
// Chromium draws them; run `node scripts/render-stage-images.mjs` after a change of a drawing and
// keep the results with the sources.
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { startChromium } from "./chromium.mjs";

const publicDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "public");

/** Source SVG, output file, pixel size and format. */
export const STAGE_IMAGES = [
  { svg: "landing-bg.svg", out: "landing-bg.png", width: 1920, height: 1072, type: "image/png" },
  { svg: "stage-spotlight/mount.svg", out: "stage-spotlight/mount.webp", width: 312, height: 78, type: "image/webp" },
  { svg: "stage-spotlight/link.svg", out: "stage-spotlight/link.webp", width: 76, height: 264, type: "image/webp" },
  { svg: "stage-spotlight/bearing.svg", out: "stage-spotlight/bearing.webp", width: 96, height: 121, type: "image/webp" },
  { svg: "stage-spotlight/head.svg", out: "stage-spotlight/head.webp", width: 144, height: 179, type: "image/webp" },
];

const started = await startChromium();
try {
  const page = await started.context.newPage();
  for (const image of STAGE_IMAGES) {
    const svg = readFileSync(path.join(publicDir, image.svg), "utf8");
    const encoded = await page.evaluate(
      async ({ svg, width, height, type }) => {
        const element = new Image(width, height);
        element.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
        await element.decode();
        const canvas = document.createElement("canvas");
        canvas.width = width;
        canvas.height = height;
        canvas.getContext("2d").drawImage(element, 0, 0, width, height);
        const url = canvas.toDataURL(type, 0.92);
        if (!url.startsWith("data:" + type + ";")) throw new Error("this browser cannot write " + type);
        return url.split(",")[1];
      },
      { svg, width: image.width, height: image.height, type: image.type },
    );
    writeFileSync(path.join(publicDir, image.out), Buffer.from(encoded, "base64"));
  }
} finally {
  await started.close();
}
