// The Windows icon format: a directory of images, each a 32-bit BMP (without its file header,
// twice the height for the transparency mask) or a whole PNG file.

/**
 * @param {Array<{size: number, rgba?: Uint8Array, png?: Uint8Array}>} images
 *   rgba: size*size pixels, rows top to bottom, 4 bytes each (red, green, blue, alpha, not
 *   premultiplied); png: a PNG file of that size.
 * @returns {Buffer}
 */
export function buildIco(images) {
  const bodies = images.map((image) => (image.png ? Buffer.from(image.png) : bmpBody(image.size, image.rgba)));
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2); // icon
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach((image, i) => {
    const entry = 6 + 16 * i;
    header.writeUInt8(image.size >= 256 ? 0 : image.size, entry);
    header.writeUInt8(image.size >= 256 ? 0 : image.size, entry + 1);
    header.writeUInt8(0, entry + 2); // no palette
    header.writeUInt8(0, entry + 3);
    header.writeUInt16LE(1, entry + 4); // planes
    header.writeUInt16LE(32, entry + 6); // bits per pixel
    header.writeUInt32LE(bodies[i].length, entry + 8);
    header.writeUInt32LE(offset, entry + 12);
    offset += bodies[i].length;
  });
  return Buffer.concat([header, ...bodies]);
}

/** @param {number} size @param {Uint8Array | undefined} rgba */
function bmpBody(size, rgba) {
  if (!rgba || rgba.length !== size * size * 4) throw new Error(`image ${size}: expected ${size * size * 4} bytes`);
  const maskRow = Math.ceil(size / 32) * 4;
  const body = Buffer.alloc(40 + size * size * 4 + maskRow * size); // the mask stays 0: alpha decides
  body.writeUInt32LE(40, 0);
  body.writeInt32LE(size, 4);
  body.writeInt32LE(size * 2, 8);
  body.writeUInt16LE(1, 12);
  body.writeUInt16LE(32, 14);
  body.writeUInt32LE(0, 16); // no compression
  body.writeUInt32LE(size * size * 4 + maskRow * size, 20);
  for (let y = 0; y < size; y++) {
    const row = 40 + (size - 1 - y) * size * 4; // rows bottom to top
    for (let x = 0; x < size; x++) {
      const from = (y * size + x) * 4;
      const to = row + x * 4;
      body[to] = rgba[from + 2];
      body[to + 1] = rgba[from + 1];
      body[to + 2] = rgba[from];
      body[to + 3] = rgba[from + 3];
    }
  }
  return body;
}
