// The jointed stage lamp of the landing page: the angles that aim its light at a point. Angles are
// degrees, positive clockwise; at 0 an arm hangs straight down from its joint.

export const REST_ANGLES = { shoulder: 34, elbow: -72, head: 38 } as const;

/** Distances along the lamp, in CSS pixels from the top centre of the stage. */
export const SHOULDER_DROP = 38;
export const UPPER_ARM = 70;
export const FOREARM = 61;
export const HEAD_AIM_LIMIT = 56;

export interface Angles {
  shoulder: number;
  elbow: number;
  head: number;
}

export interface StageRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
const radians = (degrees: number) => (degrees * Math.PI) / 180;

/** The angles that point the lamp at the window point (x, y) over the stage `rect`. */
export function aimAt(x: number, y: number, rect: StageRect): Angles {
  const dx = x - (rect.left + rect.width / 2);
  const dy = y - rect.top;
  const nx = rect.width > 0 ? clamp(dx / (rect.width / 2), -1, 1) : 0;
  const ny = 1 - (rect.height > 0 ? clamp(dy / rect.height, 0, 1) : 0);
  const shoulder = 34 - 44 * nx + 12 * ny;
  const elbow = -72 - 10 * nx - 22 * ny;
  const forearm = shoulder + elbow;
  const hx = -UPPER_ARM * Math.sin(radians(shoulder)) - FOREARM * Math.sin(radians(forearm));
  const hy = SHOULDER_DROP + UPPER_ARM * Math.cos(radians(shoulder)) + FOREARM * Math.cos(radians(forearm));
  const aim = clamp((-Math.atan2(dx - hx, Math.max(dy - hy, 1)) * 180) / Math.PI, -HEAD_AIM_LIMIT, HEAD_AIM_LIMIT);
  return { shoulder, elbow, head: aim - forearm };
}
