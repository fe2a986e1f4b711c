// The project workspace in Debian's Chromium, against the headless host and the cloud stand-in: the
// redirects of other project types, a missing project, the video tab set; the script limit counted in
// code points, a style, a split and its shots, a split found again after a reload, a failing model,
// typing while a split runs, and a header write that failed written again by the next blur.
import { beforeAll, describe, expect, it } from "vitest";

import { LIMIT, NativeError, cloud, host, named, native, page, sent, signIn, sql, tokens, toast, useSignedInBrowser } from "./browser-harness.ts";

let style: { id: string; name: string };

interface Shot {
  id: string;
  content: string;
  act_index: number | null;
}

async function createProject(name: string, type: string, extra: Record<string, unknown> = {}): Promise<string> {
  const body = type === "image" ? { name, type, prompt: "一只橘猫" } : { name, type, ...extra };
  const project = await native<{ id: string }>("create_project", { body });
  return project.id;
}

/** A project of `type` with the given script and the test's style, ready to split. */
async function readyProject(name: string, type: "comic" | "video", script: string): Promise<string> {
  const id = await createProject(name, type, type === "video" ? { aspect_ratio: "16:9" } : {});
  await native("update_project", { projectId: id, body: { name, script, aspect_ratio: type === "video" ? "16:9" : "1:1" } });
  await native("update_project", { projectId: id, body: { style_id: style.id } });
  return id;
}

/** Opens the workspace of `projectId` with the stored login and waits for its loaded header. */
async function openWorkspace(projectId: string): Promise<void> {
  await signIn();
  await page.goto(`${host.origin}/projects/workspace?id=${encodeURIComponent(projectId)}`);
  await waitForHeader(projectId);
}

async function waitForHeader(projectId: string): Promise<void> {
  const stored = await native<{ name: string }>("get_project", { projectId });
  await page.getByLabel("项目名称").waitFor({ timeout: LIMIT });
  await expect.poll(() => page.getByLabel("项目名称").inputValue(), { timeout: LIMIT }).toBe(stored.name);
}

const nameField = () => page.getByLabel("项目名称");
const scriptField = () => page.getByLabel("脚本");
const splitButton = () => page.locator(".storyboard-split button");
const cards = () => page.locator("[data-shot-id]");
const cardIds = () => cards().evaluateAll((all) => all.map((card) => card.getAttribute("data-shot-id")));
const tabLabels = () => page.getByRole("tab").allTextContents();

useSignedInBrowser();

beforeAll(async () => {
  const styles = await native<{ id: string; name: string; status: string }[]>("list_styles", {});
  const active = styles.filter((entry) => entry.status === "active");
  expect(active.length).toBeGreaterThan(1);
  style = active[1];
}, LIMIT);

describe("the frame", () => {
  it.each([
    ["image", "/projects/image-creation"],
    ["replacement", "/projects/video-replacement"],
  ])("sends a project of type %s to %s with its id", { timeout: LIMIT }, async (type, target) => {
    const id = await createProject("别处的项目", type);
    await signIn();
    await page.goto(`${host.origin}/projects/workspace?id=${id}`);
    await page.waitForURL((url) => url.pathname === target && url.searchParams.get("id") === id, { timeout: LIMIT });
    expect(await page.getByRole("tab").count()).toBe(0);
  });

  it("opens the comic tabs for an id that matches no project, with the native message", { timeout: LIMIT }, async () => {
    const missing = await native("get_project", { projectId: "abc" }).then(
      () => null,
      (error: unknown) => error as NativeError,
    );
    expect(missing?.code).toBe("not_found");
    await signIn();
    await page.goto(`${host.origin}/projects/workspace?id=abc`);
    await toast(missing!.message).waitFor({ timeout: LIMIT });
    expect(await tabLabels()).toEqual(["脚本分镜", "生图工作台", "导出"]);
    expect(await page.locator(".back-link").getAttribute("href")).toBe("/projects?tab=comic");
  });

  it("shows the video tabs, the narrator voice and the video ratios for a video project", { timeout: LIMIT }, async () => {
    const id = await createProject("第一集", "video", { aspect_ratio: "16:9" });
    await openWorkspace(id);
    expect(await tabLabels()).toEqual(["脚本分镜", "视频分段", "合并导出"]);
    expect(await page.getByRole("tab", { name: "脚本分镜" }).getAttribute("aria-selected")).toBe("true");
    expect(await page.locator(".back-link").getAttribute("href")).toBe("/projects?tab=video");
    expect(await page.getByRole("button", { name: /^旁白音色，/ }).count()).toBe(1);
    const ratios = page.getByRole("group", { name: "视频比例" }).getByRole("button");
    expect(await ratios.allTextContents()).toEqual(["21:9", "16:9", "4:3", "1:1", "3:4", "9:16"]);
    expect(await page.getByRole("group", { name: "视频比例" }).getByRole("button", { name: "16:9" }).getAttribute("aria-pressed")).toBe("true");
    expect(await page.getByText("每幕对白与旁白合计请控制在 30 字以内。").count()).toBe(1);

    // Choosing a narrator voice writes it at once.
    await page.getByRole("button", { name: /^旁白音色，/ }).click();
    const choose = page.getByRole("dialog").getByRole("button", { name: /^选择/ }).first();
    await choose.waitFor({ timeout: LIMIT });
    await choose.click();
    await expect.poll(() => named("update_project").length, { timeout: LIMIT }).toBe(1);
    const voiceId = named("update_project")[0].args.body as { narrator_voice_id: string };
    expect(typeof voiceId.narrator_voice_id).toBe("string");
    const stored = await native<{ narrator_voice_id: string | null }>("get_project", { projectId: id });
    expect(stored.narrator_voice_id).toBe(voiceId.narrator_voice_id);

    await page.getByRole("tab", { name: "视频分段" }).click();
    await page.getByRole("heading", { name: "视频分段" }).waitFor({ timeout: LIMIT });
    expect(await nameField().count()).toBe(0);
  });
});

describe("the comic storyboard", () => {
  it("writes a script of 5000 code points and refuses one of 5001, an emoji counting once", { timeout: LIMIT }, async () => {
    const id = await createProject("五千字", "comic");
    await openWorkspace(id);
    const atLimit = "字".repeat(4999) + "😀";
    await scriptField().fill(atLimit);
    expect(await page.locator(".storyboard-counter").textContent()).toBe("5000 / 5000 字");
    await scriptField().blur();
    await expect.poll(() => named("update_project").length, { timeout: LIMIT }).toBe(1);
    expect(named("update_project")[0].args.body).toEqual({ name: "五千字", script: atLimit, aspect_ratio: "1:1" });
    await expect.poll(async () => (await native<{ script: string }>("get_project", { projectId: id })).script).toBe(atLimit);

    await scriptField().fill(atLimit + "😀");
    expect(await page.locator(".storyboard-counter").textContent()).toBe("5001 / 5000 字");
    expect(await page.locator(".storyboard-alert").textContent()).toBe(
      "脚本最多支持 5000 字，当前 5001 字，请精简后再试。超限时无法保存或智能分镜。",
    );
    await scriptField().blur();
    await toast("脚本最多支持 5000 字，当前 5001 字，请精简后再试").waitFor({ timeout: LIMIT });
    expect(named("update_project")).toHaveLength(1);
    expect(await splitButton().isDisabled()).toBe(true);

    // Read again: the stored script is the one of 5000 code points.
    await page.reload();
    await waitForHeader(id);
    expect(await scriptField().inputValue()).toBe(atLimit);
    expect(await page.locator(".storyboard-counter").textContent()).toBe("5000 / 5000 字");
  });

  it("takes a style, then splits the script into the shots shown", { timeout: LIMIT }, async () => {
    const id = await createProject("第一话 · 觉醒", "comic");
    await openWorkspace(id);
    expect(await page.getByText("请选择画风后再进行智能分镜、生成图片或视频。").count()).toBe(1);
    expect(await splitButton().isDisabled()).toBe(true);

    await page.locator("#storyboard-style").click();
    await page.getByRole("button", { name: "选择" + style.name }).click();
    await expect.poll(() => page.locator("#storyboard-style").textContent(), { timeout: LIMIT }).toContain(style.name);
    expect(named("update_project").map((call) => call.args.body)).toEqual([{ style_id: style.id }]);
    expect(await page.getByText("请选择画风后再进行智能分镜、生成图片或视频。").count()).toBe(0);

    // The typed script is written before the split (nothing blurred the field).
    const script = "清晨，小鹿在森林里醒来。\n\n她发现一扇发光的门。\n\n门后是会说话的猫。";
    await scriptField().fill(script);
    await page.getByRole("group", { name: "图片比例" }).getByRole("button", { name: "3:4" }).click();
    await splitButton().click();
    await expect.poll(() => cards().count(), { timeout: LIMIT }).toBeGreaterThan(0);
    const order = sent.map((call) => call.name).filter((name) => name === "update_project" || name === "split_storyboard");
    expect(order.slice(-2)).toEqual(["update_project", "split_storyboard"]);
    expect(named("update_project").at(-1)!.args.body).toEqual({ name: "第一话 · 觉醒", script, aspect_ratio: "3:4" });
    expect(named("split_storyboard")[0].args).toMatchObject({ projectId: id, body: {}, token: tokens.access_token });

    const shots = await native<Shot[]>("list_shots", { projectId: id });
    expect(shots.length).toBeGreaterThan(0);
    expect(await cardIds()).toEqual(shots.map((shot) => shot.id));
    expect(await splitButton().textContent()).toBe("智能分镜");
    await page.evaluate(() => window.scrollTo(0, 0));
  });

  it("finds a running split again after a reload and shows its shots when it ends", { timeout: LIMIT }, async () => {
    const id = await readyProject("重开", "comic", "第一句。\n\n第二句。");
    // The model's answer is held back until the reloaded page has found the split running.
    await cloud.control("POST", "/__control/faults", { path: "/llm/storyboard", method: "POST", hold: true, times: 1 });
    await openWorkspace(id);
    await splitButton().click();
    await expect.poll(() => splitButton().textContent(), { timeout: LIMIT }).toBe("分镜中…");

    await page.reload();
    await waitForHeader(id);
    await expect.poll(() => splitButton().textContent(), { timeout: LIMIT }).toBe("分镜中…");
    expect(await splitButton().isDisabled()).toBe(true);
    expect(named("list_active_jobs").length).toBeGreaterThanOrEqual(2);
    await expect.poll(() => cloud.release(), { timeout: LIMIT }).toBe(1);
    await expect.poll(() => cards().count(), { timeout: LIMIT }).toBe(2);
    expect(await splitButton().textContent()).toBe("智能分镜");
    // One split only: the reload followed the job it found.
    expect(named("split_storyboard")).toHaveLength(1);
  });

  it("keeps the old storyboard when the model fails, and tells why", { timeout: LIMIT }, async () => {
    const id = await readyProject("模型失败", "comic", "一。\n\n二。\n\n三。");
    await openWorkspace(id);
    await splitButton().click();
    await expect.poll(() => cards().count(), { timeout: LIMIT }).toBe(3);
    const before = await cardIds();

    await cloud.control("POST", "/__control/faults", {
      path: "/llm/storyboard",
      method: "POST",
      status: 503,
      body: JSON.stringify({ message: "模型暂时不可用", code: "llm_unavailable" }),
    });
    await scriptField().fill("四。\n\n五。");
    await splitButton().click();
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor({ timeout: LIMIT });
    expect(await dialog.locator(".confirm-message").textContent()).toBe("生成成功后会替换现有分镜，确定重新生成？");
    await dialog.getByRole("button", { name: "重新分镜" }).click();
    await page.locator(".toast-error").first().waitFor({ timeout: LIMIT });
    expect((await page.locator(".toast-error").first().textContent())?.trim()).not.toBe("");
    await expect.poll(() => splitButton().textContent(), { timeout: LIMIT }).toBe("智能分镜");
    expect(await cardIds()).toEqual(before);
    expect((await native<Shot[]>("list_shots", { projectId: id })).map((shot) => shot.id)).toEqual(before);
    // The script was written before the split all the same.
    expect((await native<{ script: string }>("get_project", { projectId: id })).script).toBe("四。\n\n五。");
  });

  it("keeps what is typed while a split runs when the split ends", { timeout: LIMIT }, async () => {
    const id = await readyProject("边写边拆", "comic", "甲。\n\n乙。");
    // The model's answer is held back until the script has been typed during the split.
    await cloud.control("POST", "/__control/faults", { path: "/llm/storyboard", method: "POST", hold: true, times: 1 });
    await openWorkspace(id);
    await splitButton().click();
    await expect.poll(() => splitButton().textContent(), { timeout: LIMIT }).toBe("分镜中…");
    await scriptField().click();
    await page.keyboard.press("End");
    await page.keyboard.type("丙丁");
    await expect.poll(() => cloud.release(), { timeout: LIMIT }).toBe(1);
    await expect.poll(() => cards().count(), { timeout: LIMIT }).toBe(2);
    expect(await scriptField().inputValue()).toBe("甲。\n\n乙。丙丁");
    // Not written until the field is left, and then written as shown.
    await scriptField().blur();
    await expect
      .poll(async () => (await native<{ script: string }>("get_project", { projectId: id })).script, { timeout: LIMIT })
      .toBe("甲。\n\n乙。丙丁");
  });

  it.each([
    ["a typed name", true, "离开前改名", "1:1"],
    ["a ratio alone", false, "离开", "4:3"],
  ])("on leaving the page with %s writes it: %s", { timeout: LIMIT }, async (_case, writes, name, ratio) => {
    const id = await createProject("离开", "comic");
    await openWorkspace(id);
    if (name !== "离开") await nameField().fill(name);
    if (ratio !== "1:1") await page.getByRole("group", { name: "图片比例" }).getByRole("button", { name: ratio }).click();
    await page.locator(".back-link").click();
    await page.waitForURL((url) => url.pathname === "/projects" && url.search === "?tab=comic", { timeout: LIMIT });
    await page.locator(".project-name").first().waitFor({ timeout: LIMIT });
    const stored = () => native<{ name: string; aspect_ratio: string }>("get_project", { projectId: id });
    if (writes) {
      expect(named("update_project").map((call) => call.args.body)).toEqual([{ name, script: "", aspect_ratio: "1:1" }]);
      await expect.poll(async () => (await stored()).name, { timeout: LIMIT }).toBe(name);
    } else {
      expect(named("update_project")).toEqual([]);
      expect(await stored()).toMatchObject({ name: "离开", aspect_ratio: "1:1" });
    }
  });

  it("writes a header again on the next blur after its write failed", { timeout: LIMIT }, async () => {
    const id = await createProject("写入失败", "comic");
    await openWorkspace(id);
    sql("CREATE TRIGGER refuse_project_write BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
    try {
      await nameField().fill("新名字");
      await nameField().blur();
      await page.locator(".toast-error").first().waitFor({ timeout: LIMIT });
      expect(named("update_project")).toHaveLength(1);
    } finally {
      sql("DROP TRIGGER IF EXISTS refuse_project_write;");
    }
    expect((await native<{ name: string }>("get_project", { projectId: id })).name).toBe("写入失败");

    // No further edit: focusing and leaving the field writes the same values again.
    await nameField().focus();
    await nameField().blur();
    await expect.poll(() => named("update_project").length, { timeout: LIMIT }).toBe(2);
    expect(named("update_project")[1].args.body).toEqual({ name: "新名字", script: "", aspect_ratio: "1:1" });
    expect((await native<{ name: string }>("get_project", { projectId: id })).name).toBe("新名字");
  });
});

describe("the video storyboard", () => {
  it("splits a video script into its act sections", { timeout: LIMIT }, async () => {
    const script = "雨夜，男孩在车站等人。列车进站。\n\n女孩走下列车。两人相视而笑。";
    const id = await readyProject("第一集 · 重逢", "video", script);
    await openWorkspace(id);
    await splitButton().click();
    await expect.poll(() => cards().count(), { timeout: LIMIT }).toBe(4);
    const shots = await native<Shot[]>("list_shots", { projectId: id });
    expect(await cardIds()).toEqual(shots.map((shot) => shot.id));
    expect(new Set(shots.map((shot) => shot.act_index)).size).toBe(2);
    await page.evaluate(() => window.scrollTo(0, 0));
  });
});
