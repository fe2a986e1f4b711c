// Makes public/favicon.ico from public/icon.svg: 16, 32 and 48 pixel images in 32-bit colour
// (BMP form) and a 256 pixel PNG image. Chromium draws the SVG; run `npm run icons` after a change
// of the brand mark and keep the result with the sources.
import { readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { startChromium } from "./chromium.mjs";
import { buildIco } from "./ico.mjs";

const publicDir = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "public");
const svg = readFileSync(path.join(publicDir, "icon.svg"), "utf8");

const started = await startChromium();
try {
  const page = await started.context.newPage();
  const images = [];
  for (const size of [16, 32, 48, 256]) {
    const drawn = await page.evaluate(
      async ({ svg, size }) => {
        const image = new Image(size, size);
        image.src = "data:image/svg+xml;base64," + btoa(svg);
        await image.decode();
        const canvas = document.createElement("canvas");
        canvas.width = size;
        canvas.height = size;
        const context = canvas.getContext("2d");
        context.drawImage(image, 0, 0, size, size);
        return {
          rgba: Array.from(context.getImageData(0, 0, size, size).data),
          png: canvas.toDataURL("image/png").split(",")[1],
        };
      },
      { svg, size },
    );
    images.push(size === 256 ? { size, png: Buffer.from(drawn.png, "base64") } : { size, rgba: Uint8Array.from(drawn.rgba) });
  }
  writeFileSync(path.join(publicDir, "favicon.ico"), buildIco(images));
} finally {
  await started.close();
}
