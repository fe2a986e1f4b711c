// Pictures the browser tests hand to the pages.
import { encodeRgbPng } from "../scripts/png.mjs";

export { PNG_SIGNATURE } from "../scripts/png.mjs";

/** A small RGB PNG the native decoder accepts, its colour given. */
export function png(width: number, height: number, rgb: [number, number, number]): Buffer {
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => rgb).flat())]);
  return encodeRgbPng(width, height, Buffer.concat(Array.from({ length: height }, () => row)));
}
