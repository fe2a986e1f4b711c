// The projects page with a long list, in Debian's Chromium against the headless host and the cloud
// stand-in: the grid keeps the list's order, shows whole cards on the screen from the first frame
// they are seen, makes a card whole when it is scrolled to, and filters by tab as before.
import { beforeAll, describe, expect, it } from "vitest";

import { LIMIT, native, openSignedIn, page, useSignedInBrowser } from "./browser-harness.ts";

interface Summary {
  id: string;
  name: string;
  type: string;
}

const COUNT = 90;
const TYPES = ["comic", "video", "image", "replacement"];
let listed: Summary[];

useSignedInBrowser({ viewport: { width: 1280, height: 800 } });

beforeAll(async () => {
  for (let n = 0; n < COUNT; n++) await native("create_project", { body: { name: `长列表 ${n + 1}`, type: TYPES[n % TYPES.length] } });
  listed = await native<Summary[]>("list_projects", {});
}, LIMIT);

/** The grid's projects in page order, each with whether it is a whole card, and where it is on the screen. */
const grid = () =>
  page.locator(".projects-grid > [data-project-id]").evaluateAll((items) =>
    items.map((item) => {
      const box = item.getBoundingClientRect();
      return {
        id: item.getAttribute("data-project-id")!,
        whole: item.matches("a.project-card") && item.querySelector(".project-delete") !== null,
        name: item.querySelector(".project-name")?.textContent ?? null,
        onScreen: box.bottom > 0 && box.top < innerHeight && box.height > 0,
      };
    }),
  );

/** Every item on the screen is a whole card showing its project's name. */
async function screenIsWhole(): Promise<string[]> {
  const items = await grid();
  const names = new Map(listed.map((project) => [project.id, project.name]));
  return items.filter((item) => item.onScreen && (!item.whole || item.name !== names.get(item.id))).map((item) => item.id);
}

describe("a long project list", () => {
  it("keeps the list's order, shows whole cards wherever the user looks, and filters by tab", { timeout: LIMIT }, async () => {
    expect(listed).toHaveLength(COUNT);
    await openSignedIn("/projects");
    await expect.poll(async () => (await grid()).length, { timeout: LIMIT }).toBe(COUNT);
    const first = await grid();
    expect(first.map((item) => item.id)).toEqual(listed.map((project) => project.id));
    expect(await screenIsWhole()).toEqual([]);
    // Far below the screen a project is only a stand-in of a card's size.
    expect(first.at(-1)!.whole).toBe(false);
    const [wholeBox, pendingBox] = await Promise.all([
      page.locator(".projects-grid > a.project-card").first().boundingBox(),
      page.locator(".projects-grid > .project-card-pending").last().boundingBox(),
    ]);
    expect(Math.abs(pendingBox!.width - wholeBox!.width)).toBeLessThan(1);
    expect(Math.abs(pendingBox!.height - wholeBox!.height)).toBeLessThan(wholeBox!.height * 0.15);

    // Scrolled to the middle and to the end: what is on the screen is whole, in the same order.
    for (const target of [listed[Math.floor(COUNT / 2)], listed[COUNT - 1]]) {
      await page.locator(`[data-project-id="${target.id}"]`).scrollIntoViewIfNeeded();
      await expect.poll(screenIsWhole, { timeout: LIMIT }).toEqual([]);
      expect(await page.locator(`a.project-card[data-project-id="${target.id}"] .project-name`).textContent()).toBe(target.name);
    }
    expect((await grid()).map((item) => item.id)).toEqual(listed.map((project) => project.id));

    // A tab shows its type only, in the list's order, whole on the screen.
    await page.getByRole("group", { name: "项目分类" }).getByRole("button", { name: "漫剧创作" }).click();
    const videos = listed.filter((project) => project.type === "video");
    await expect.poll(async () => (await grid()).map((item) => item.id), { timeout: LIMIT }).toEqual(videos.map((project) => project.id));
    await expect.poll(screenIsWhole, { timeout: LIMIT }).toEqual([]);
    // Opening a card that was a stand-in before goes to its project.
    const last = videos.at(-1)!;
    await page.locator(`[data-project-id="${last.id}"]`).scrollIntoViewIfNeeded();
    await page.locator(`a.project-card[data-project-id="${last.id}"]`).click();
    await page.waitForURL((url) => url.pathname === "/projects/workspace" && url.searchParams.get("id") === last.id);
  });
});
