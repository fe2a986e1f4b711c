// The aspect ratios the forms offer, and the small rectangle that draws each one.

export const IMAGE_ASPECT_RATIOS = ["21:9", "16:9", "3:2", "4:3", "1:1", "3:4", "2:3", "9:16"] as const;
export const VIDEO_ASPECT_RATIOS = ["21:9", "16:9", "4:3", "1:1", "3:4", "9:16"] as const;

export type AspectProjectType = "comic" | "video";

export function aspectRatioOptions(projectType: AspectProjectType = "comic"): readonly string[] {
  return projectType === "video" ? VIDEO_ASPECT_RATIOS : IMAGE_ASPECT_RATIOS;
}

const SIDE = 28;

/** Width and height in pixels of the ratio "w:h" drawn in a 28 px box (halves rounded up). */
export function ratioShape(ratio: string): { width: number; height: number } {
  const [w, h] = ratio.split(":").map(Number);
  const r = w > 0 && h > 0 ? w / h : 1;
  if (r >= 1) return { width: SIDE, height: Math.max(4, Math.floor(SIDE / r + 0.5)) };
  return { width: Math.max(4, Math.floor(SIDE * r + 0.5)), height: SIDE };
}
