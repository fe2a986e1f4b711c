// The rules of the pickers that need no page: accepted reference files, list changes, reading files
// as data URLs, the ratio shapes and what a chosen voice id reads as.
import { describe, expect, it } from "vitest";

import { IMAGE_ASPECT_RATIOS, VIDEO_ASPECT_RATIOS, aspectRatioOptions, ratioShape } from "./aspect-ratios.ts";
import {
  REFERENCE_READ_FAILED,
  UNSUPPORTED_REFERENCE_TYPE,
  WRONG_REFERENCE_FILE,
  addChosenFiles,
  readReferenceSources,
  referenceImageType,
  withPrimary,
  withoutSource,
} from "./reference-images.ts";
import { voiceSelection } from "./voice-catalog.ts";

const file = (name: string, type: string, size = 4) => new File([new Uint8Array(size)], name, { type });

describe("referenceImageType", () => {
  it.each([
    ["a.png", "image/png", "image/png"],
    ["a.bin", "image/webp", "image/webp"],
    ["a.jpg", "image/jpg", "image/jpeg"],
    ["a.jpg", "image/pjpeg", "image/jpeg"],
    ["A.JPEG", "application/octet-stream", "image/jpeg"],
    ["b.Jpg", "", "image/jpeg"],
    ["c.PNG", "", "image/png"],
    ["d.webp", "", "image/webp"],
    ["a.gif", "application/octet-stream", undefined],
    ["a.gif", "image/gif", undefined],
    ["a.png", "image/gif", undefined],
    ["noext", "", undefined],
  ])("%s of type %j gives %j", (name, type, expected) => {
    expect(referenceImageType({ name, type })).toBe(expected);
  });
});

describe("adding chosen files", () => {
  it("refuses more than three with the mode's text, and adds nothing", () => {
    const two = ["data:image/png;base64,AA", "data:image/png;base64,BB"];
    const chosen = [file("a.png", "image/png"), file("b.png", "image/png")];
    expect(addChosenFiles(two, chosen, "clothing")).toEqual({ error: "最多上传 3 张服饰参考图" });
    expect(addChosenFiles(two, chosen, "standalone")).toEqual({ error: "最多上传 3 张参考图" });
    expect(addChosenFiles(two, chosen, "product")).toEqual({ error: "最多上传 3 张产品参考图" });
  });

  it.each([
    ["a GIF among three", [file("a.png", "image/png"), file("b.gif", "image/gif"), file("c.jpg", "image/jpeg")]],
    ["an empty file", [file("a.png", "image/png", 0)]],
    ["a file over 10 MB", [file("a.png", "image/png", 10 * 1024 * 1024 + 1)]],
  ])("refuses %s", (_name, chosen) => {
    expect(addChosenFiles([], chosen, "product")).toEqual({ error: WRONG_REFERENCE_FILE });
  });

  it("appends accepted files after the present sources, 10 MB exactly included", () => {
    const big = file("big.webp", "image/webp", 10 * 1024 * 1024);
    const result = addChosenFiles(["data:x"], [big], "standalone");
    expect(result).toEqual({ sources: ["data:x", big] });
  });

  it("makes the third of three the main one and removes by position", () => {
    expect(withPrimary(["a", "b", "c"], 2)).toEqual(["c", "a", "b"]);
    expect(withPrimary(["a", "b", "c"], 0)).toEqual(["a", "b", "c"]);
    expect(withoutSource(["a", "b", "c"], 1)).toEqual(["a", "c"]);
  });
});

describe("readReferenceSources", () => {
  it("keeps texts, reads files in order and names a JPEG read from an untyped file", async () => {
    const png = new File([new Uint8Array([1, 2, 3])], "p.png", { type: "image/png" });
    const jpeg = new File([new Uint8Array([255, 216, 255])], "A.JPEG", { type: "application/octet-stream" });
    const read = await readReferenceSources(["data:image/webp;base64,UklG", png, jpeg]);
    expect(read).toEqual(["data:image/webp;base64,UklG", "data:image/png;base64,AQID", "data:image/jpeg;base64,/9j/"]);
  });

  it("fails the whole call for a file of no accepted type", async () => {
    await expect(readReferenceSources(["data:x", file("a.gif", "application/octet-stream")])).rejects.toThrow(UNSUPPORTED_REFERENCE_TYPE);
  });

  it("fails with the read text when the file cannot be read", async () => {
    const broken = file("a.png", "image/png");
    const original = FileReader.prototype.readAsDataURL;
    FileReader.prototype.readAsDataURL = function (this: FileReader) {
      queueMicrotask(() => this.onerror?.(new ProgressEvent("error") as ProgressEvent<FileReader>));
    };
    try {
      await expect(readReferenceSources([broken])).rejects.toThrow(REFERENCE_READ_FAILED);
    } finally {
      FileReader.prototype.readAsDataURL = original;
    }
  });
});

describe("aspect ratios", () => {
  it("offers six ratios for video and eight otherwise", () => {
    expect(aspectRatioOptions("video")).toEqual(["21:9", "16:9", "4:3", "1:1", "3:4", "9:16"]);
    expect(aspectRatioOptions()).toBe(IMAGE_ASPECT_RATIOS);
    expect(VIDEO_ASPECT_RATIOS).not.toContain("3:2");
  });

  it.each([
    ["21:9", 28, 12],
    ["16:9", 28, 16],
    ["3:2", 28, 19],
    ["4:3", 28, 21],
    ["1:1", 28, 28],
    ["3:4", 21, 28],
    ["2:3", 19, 28],
    ["9:16", 16, 28],
    ["100:1", 28, 4],
  ])("%s is drawn %i × %i", (ratio, width, height) => {
    expect(ratioShape(ratio)).toEqual({ width, height });
  });
});

describe("voiceSelection", () => {
  const voices = [{ id: "v1", name: "温柔女声", category: "普通话", gender: "女声", audio_path: "/voices/v1/sample.wav" }];
  it.each([
    ["no catalogue, an id", undefined, "v1", { selected: undefined, invalid: false, status: "已选择" }],
    ["a catalogue without the id", voices, "gone", { selected: undefined, invalid: true, status: "音色已失效 请重新选择" }],
    ["the id found", voices, "v1", { selected: voices[0], invalid: false, status: "温柔女声" }],
    ["no id", voices, null, { selected: undefined, invalid: false, status: "未选择" }],
    ["no id, no catalogue", undefined, null, { selected: undefined, invalid: false, status: "未选择" }],
  ])("%s", (_name, list, id, expected) => {
    expect(voiceSelection(list, id)).toEqual(expected);
  });
});
