// @vitest-environment node
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

import { buildIco } from "./ico.mjs";

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

interface IcoImage {
  width: number;
  height: number;
  bits: number;
  body: Buffer;
}

/** Reads an icon file's directory and the bytes of each image. */
function readIco(file: Buffer): IcoImage[] {
  expect(file.readUInt16LE(0)).toBe(0);
  expect(file.readUInt16LE(2)).toBe(1);
  const images: IcoImage[] = [];
  for (let i = 0; i < file.readUInt16LE(4); i++) {
    const entry = 6 + 16 * i;
    const size = file.readUInt32LE(entry + 8);
    const offset = file.readUInt32LE(entry + 12);
    expect(offset + size).toBeLessThanOrEqual(file.length);
    images.push({
      width: file[entry] || 256,
      height: file[entry + 1] || 256,
      bits: file.readUInt16LE(entry + 6),
      body: file.subarray(offset, offset + size),
    });
  }
  return images;
}

describe("the page icon", () => {
  const favicon = readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "public", "favicon.ico"));

  it("holds 16, 32 and 48 pixel 32-bit images and a 256 pixel PNG", () => {
    const images = readIco(favicon);
    expect(images.map((image) => [image.width, image.height, image.bits])).toEqual([
      [16, 16, 32],
      [32, 32, 32],
      [48, 48, 32],
      [256, 256, 32],
    ]);
    for (const image of images.slice(0, 3)) {
      expect(image.body.readUInt32LE(0)).toBe(40);
      expect(image.body.readInt32LE(4)).toBe(image.width);
      expect(image.body.readInt32LE(8)).toBe(image.height * 2);
      expect(image.body.readUInt16LE(14)).toBe(32);
    }
    const png = images[3].body;
    expect(png.subarray(0, 8).equals(PNG_SIGNATURE)).toBe(true);
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([256, 256]);
  });

  it("is drawn: the corner is transparent, the middle shows the dark square", () => {
    const small = readIco(favicon)[1]; // 32 pixels, rows bottom to top, BGRA
    const pixel = (x: number, y: number) => {
      const at = 40 + ((31 - y) * 32 + x) * 4;
      return [...small.body.subarray(at, at + 4)];
    };
    expect(pixel(0, 0)[3]).toBe(0);
    expect(pixel(4, 26)).toEqual([0x11, 0x11, 0x11, 255]);
  });
});

describe("icon file layout", () => {
  it("stores pixels bottom row first in blue, green, red, alpha order after a zero mask", () => {
    // 2x2: top-left red, top-right green, bottom-left blue, bottom-right half-transparent white
    const rgba = Uint8Array.from([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128]);
    const [image] = readIco(buildIco([{ size: 2, rgba }]));
    expect([...image.body.subarray(40, 56)]).toEqual([255, 0, 0, 255, 255, 255, 255, 128, 0, 0, 255, 255, 0, 255, 0, 255]);
    expect(image.body.length).toBe(40 + 16 + 2 * 4);
    expect([...image.body.subarray(56)].every((byte) => byte === 0)).toBe(true);
  });

  it("places each image after the directory, one after the other", () => {
    const png = Buffer.concat([PNG_SIGNATURE, Buffer.alloc(30)]);
    const file = buildIco([
      { size: 1, rgba: Uint8Array.from([1, 2, 3, 4]) },
      { size: 256, png },
    ]);
    const images = readIco(file);
    expect(images[1].body.equals(png)).toBe(true);
    expect(file.readUInt32LE(6 + 12)).toBe(6 + 32);
    expect(file.readUInt32LE(22 + 12)).toBe(6 + 32 + images[0].body.length);
    expect(file.length).toBe(6 + 32 + images[0].body.length + png.length);
  });

  it("refuses pixels that do not fill the image", () => {
    expect(() => buildIco([{ size: 2, rgba: new Uint8Array(12) }])).toThrow();
  });
});
