// Aiming the landing page's lamp.
import { describe, expect, it } from "vitest";

import { FOREARM, HEAD_AIM_LIMIT, SHOULDER_DROP, UPPER_ARM, aimAt } from "./landing-aim.ts";

const rect = { left: 100, top: 50, width: 1000, height: 800 };
const rad = (degrees: number) => (degrees * Math.PI) / 180;

describe("aimAt", () => {
  it.each([
    ["top centre", 600, 50, 46, -94],
    ["bottom-left corner", 100, 850, 78, -62],
    ["bottom-right corner", 1100, 850, -10, -82],
    ["bottom centre", 600, 850, 34, -72],
    ["beyond the right edge (clamped)", 5000, 850, -10, -82],
    ["above the stage (clamped)", 600, -400, 46, -94],
  ])("at the %s the shoulder is %f° and the elbow %f°", (_where, x, y, shoulder, elbow) => {
    const angles = aimAt(x, y, rect);
    expect(angles.shoulder).toBeCloseTo(shoulder, 9);
    expect(angles.elbow).toBeCloseTo(elbow, 9);
  });

  it("turns the head so the light points at a point below the head joint", () => {
    const target = { x: 900, y: 700 };
    const { shoulder, elbow, head } = aimAt(target.x, target.y, rect);
    const forearm = shoulder + elbow;
    const hx = -UPPER_ARM * Math.sin(rad(shoulder)) - FOREARM * Math.sin(rad(forearm));
    const hy = SHOULDER_DROP + UPPER_ARM * Math.cos(rad(shoulder)) + FOREARM * Math.cos(rad(forearm));
    // The light's direction in the window: the head's absolute angle, clockwise from straight down.
    const absolute = rad(forearm + head);
    const direction = { x: -Math.sin(absolute), y: Math.cos(absolute) };
    const toTarget = { x: target.x - (rect.left + rect.width / 2) - hx, y: target.y - rect.top - hy };
    const cross = direction.x * toTarget.y - direction.y * toTarget.x;
    expect(Math.abs(cross) / Math.hypot(toTarget.x, toTarget.y)).toBeLessThan(1e-9);
    expect(direction.x * toTarget.x + direction.y * toTarget.y).toBeGreaterThan(0);
  });

  it.each([
    ["left", 150, HEAD_AIM_LIMIT],
    ["right", 1050, -HEAD_AIM_LIMIT],
  ])("a pointer level with the top, far to the %s, turns the head fully (%f°)", (_side, x, aim) => {
    const { shoulder, elbow, head } = aimAt(x, 50, rect);
    expect(head + shoulder + elbow).toBeCloseTo(aim, 9);
  });
});
