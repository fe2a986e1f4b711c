// The image creation page in Debian's Chromium, against the headless host (saving into a folder of
// its own) and the cloud stand-in: the draft saved by itself once after typing, a generation that
// saves the edit first, a reference list changed elsewhere (and a prompt typed while the page reads
// it again), an edit saved on leaving, a project held busy by a generation started elsewhere, and an
// export saved into the dialog's folder or cancelled.
import { readFileSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";

import { describe, expect, it } from "vitest";

import {
  answerDialog,
  closeTabAndOpenAnother,
  cloud,
  holdCall,
  host,
  LIMIT,
  named,
  native,
  openSignedIn,
  page,
  saveDir,
  sent,
  toast,
  tokens,
  useSignedInBrowser,
} from "./browser-harness.ts";
import { PNG_SIGNATURE, png } from "./png.ts";

async function createImageProject(name: string): Promise<string> {
  const project = await native<{ id: string }>("create_project", { body: { name, type: "image" } });
  return project.id;
}

/** Opens the page of `projectId` with the stored login and waits for its form. */
async function openProject(projectId: string): Promise<void> {
  await openSignedIn(`/projects/image-creation?id=${projectId}`);
  await page.waitForSelector(".image-creation-form", { timeout: LIMIT });
}

const nameField = () => page.getByLabel("项目名称");
const promptField = () => page.getByLabel("生图指令");
const submit = () => page.locator(".image-creation-form button[type=submit]");

useSignedInBrowser({ saveDirPrefix: "drawlark-e2e-saved-" });

describe("the draft", () => {
  it("is saved once, after the last key, with the whole text", { timeout: LIMIT }, async () => {
    const id = await createImageProject("夏日海报");
    await openProject(id);
    await promptField().click();
    await page.keyboard.type("sunset over a quiet harbour");
    await expect.poll(() => named("save_image_project").length, { timeout: LIMIT }).toBe(1);
    expect(named("save_image_project")[0].args.draft).toEqual({
      name: "夏日海报",
      prompt: "sunset over a quiet harbour",
      aspect_ratio: "1:1",
    });
    // Stored as typed: the stored draft comes back, and nothing else was saved meanwhile.
    const stored = await native<{ draft: { prompt: string } }>("get_image_project", { projectId: id });
    expect(stored.draft.prompt).toBe("sunset over a quiet harbour");
    await page.getByRole("button", { name: "4:3" }).click();
    await expect.poll(() => named("save_image_project").length, { timeout: LIMIT }).toBe(2);
    expect(named("save_image_project")[1].args.draft).toMatchObject({ aspect_ratio: "4:3" });
  });

  it("is saved when the page is left 100 ms after an edit", { timeout: LIMIT }, async () => {
    const id = await createImageProject("离开前");
    await openProject(id);
    await nameField().fill("离开后仍保存");
    await page.waitForTimeout(100);
    await page.locator(".back-link").click();
    await page.waitForURL((url) => url.pathname === "/projects" && url.search === "?tab=image");
    await expect.poll(() => page.locator(".project-name").allTextContents(), { timeout: LIMIT }).toContain("离开后仍保存");
    expect(named("save_image_project").map((call) => call.args.draft)).toEqual([{ name: "离开后仍保存", prompt: "", aspect_ratio: "1:1" }]);
  });
});

describe("the draft edited just before the page goes away", () => {
  interface Case {
    field: string;
    /** Makes the edit; answers the draft the page then holds. */
    edit(name: string): Promise<{ name: string; prompt: string; aspect_ratio: string }>;
    leave: "reload" | "close the tab";
  }
  const typeName = async (name: string) => {
    await nameField().fill(name + "（改）");
    return { name: name + "（改）", prompt: "", aspect_ratio: "1:1" };
  };
  const typePrompt = async (name: string) => {
    await promptField().click();
    await page.keyboard.type("港口的清晨");
    return { name, prompt: "港口的清晨", aspect_ratio: "1:1" };
  };
  const pickRatio = async (name: string) => {
    await page.getByRole("button", { name: "16:9", exact: true }).click();
    return { name, prompt: "", aspect_ratio: "16:9" };
  };
  const cases: Case[] = [
    { field: "项目名称", edit: typeName, leave: "reload" },
    { field: "生图指令", edit: typePrompt, leave: "reload" },
    { field: "图片比例", edit: pickRatio, leave: "reload" },
    { field: "项目名称", edit: typeName, leave: "close the tab" },
    { field: "生图指令", edit: typePrompt, leave: "close the tab" },
  ];

  it.each(cases)("is kept when the person does $leave at once: $field", { timeout: LIMIT }, async ({ field, edit, leave }) => {
    const name = `${leave === "reload" ? "刷新" : "关闭"}前的${field}`;
    const id = await createImageProject(name);
    await openProject(id);
    const draft = await edit(name);
    // No wait at all: the page goes away well before its own save would start.
    if (leave === "reload") {
      await page.reload();
    } else {
      await closeTabAndOpenAnother();
      await page.goto(host.origin + `/projects/image-creation?id=${id}`);
    }
    await page.waitForSelector(".image-creation-form", { timeout: LIMIT });
    await expect.poll(() => nameField().inputValue(), { timeout: LIMIT }).toBe(draft.name);
    expect(await promptField().inputValue()).toBe(draft.prompt);
    expect(await page.getByRole("button", { name: draft.aspect_ratio, exact: true }).getAttribute("aria-pressed")).toBe("true");
    const stored = await native<{ draft: typeof draft }>("get_image_project", { projectId: id });
    expect(stored.draft).toEqual(draft);
  });
});

describe("generating", () => {
  it("saves an edit made just before first, then generates with it", { timeout: LIMIT }, async () => {
    const id = await createImageProject("先保存");
    await openProject(id);
    await promptField().fill("雨夜的街角，霓虹灯");
    await submit().click();
    await expect.poll(() => page.locator(".image-creation-main img").count(), { timeout: LIMIT }).toBe(1);

    const order = sent
      .map((call) => call.name)
      .filter((name) => name !== "get_image_project" && name !== "open_workspace" && name !== "close_workspace");
    expect(order).toEqual(["save_image_project", "generate_project_image"]);
    const draft = { name: "先保存", prompt: "雨夜的街角，霓虹灯", aspect_ratio: "1:1" };
    expect(named("save_image_project")[0].args.draft).toEqual(draft);
    expect(named("generate_project_image")[0].args).toMatchObject({ projectId: id, draft, token: tokens.access_token });
    const requests = await cloud.control<{ method: string; path: string; body: string }[]>("GET", "/__control/requests");
    const generated = requests.filter((request) => request.path === "/images/generate-project").map((r) => JSON.parse(r.body));
    expect(generated.at(-1)).toMatchObject({ prompt: "雨夜的街角，霓虹灯", project_id: id });
    // The image is served to the page and decodes.
    const width = await page
      .locator(".image-creation-main img")
      .evaluate((image) => (image as HTMLImageElement).decode().then(() => (image as HTMLImageElement).naturalWidth));
    expect(width).toBeGreaterThan(0);
    expect(await submit().textContent()).toBe("立即生成");
  });

  it("after the references changed elsewhere shows the message, reloads them, and then uses the new version", { timeout: LIMIT }, async () => {
    const id = await createImageProject("参考图");
    await native("save_image_project", { projectId: id, draft: { name: "参考图", prompt: "一只橘猫", aspect_ratio: "1:1" } });
    await openProject(id);
    expect(await page.getByText("参考图（可选，0 / 3）").count()).toBe(1);
    const loaded = named("get_image_project").length;

    // Another part of the application stores a reference list meanwhile.
    const before = await native<{ references: { version: string } }>("get_image_project", { projectId: id });
    const source = "data:image/png;base64," + png(16, 16, [200, 40, 40]).toString("base64");
    const changed = await native<{ sources: string[]; version: string }>("save_image_project_references", {
      projectId: id,
      sources: [source],
      referenceVersion: before.references.version,
    });
    expect(changed.version).not.toBe(before.references.version);

    await submit().click();
    await expect.poll(() => page.locator(".image-creation-generation-error").textContent(), { timeout: LIMIT }).toBe("参考图已更新，请核对后重试");
    await expect.poll(() => page.getByText("参考图（可选，1 / 3）").count(), { timeout: LIMIT }).toBe(1);
    expect(named("get_image_project").length).toBeGreaterThan(loaded);
    expect(named("generate_project_image")[0].args.referenceVersion).toBe(before.references.version);

    await submit().click();
    await expect.poll(() => page.locator(".image-creation-main img").count(), { timeout: LIMIT }).toBe(1);
    expect(named("generate_project_image")[1].args.referenceVersion).toBe(changed.version);
    expect(await page.locator(".image-creation-generation-error").count()).toBe(0);
  });

  it("keeps a prompt typed while the reload after a refusal is under way", { timeout: LIMIT }, async () => {
    const id = await createImageProject("重新读取");
    await native("save_image_project", { projectId: id, draft: { name: "重新读取", prompt: "旧的指令", aspect_ratio: "1:1" } });
    await openProject(id);
    const before = await native<{ references: { version: string } }>("get_image_project", { projectId: id });
    await native("save_image_project_references", {
      projectId: id,
      sources: ["data:image/png;base64," + png(16, 16, [40, 200, 40]).toString("base64")],
      referenceVersion: before.references.version,
    });
    // The reload the refusal starts reads the project at once; its answer is held on its way back
    // until the prompt typed meanwhile has been saved.
    const reload = await holdCall("get_image_project", 1, "answer");
    try {
      await submit().click();
      await expect.poll(() => page.locator(".image-creation-generation-error").textContent(), { timeout: LIMIT }).toBe("参考图已更新，请核对后重试");
      await expect.poll(() => reload.calls(), { timeout: LIMIT }).toBe(1);
      await promptField().fill("读取时写下的指令");
      await expect
        .poll(async () => (await native<{ draft: { prompt: string } }>("get_image_project", { projectId: id })).draft.prompt, { timeout: LIMIT })
        .toBe("读取时写下的指令");
      reload.release();
      await expect.poll(() => page.getByText("参考图（可选，1 / 3）").count(), { timeout: LIMIT }).toBe(1);
      expect(await promptField().inputValue()).toBe("读取时写下的指令");
      // The next edit saves the draft on screen: the prompt typed during the reload stays stored.
      await nameField().fill("重新读取之后");
      await expect
        .poll(async () => (await native<{ draft: { name: string } }>("get_image_project", { projectId: id })).draft.name, { timeout: LIMIT })
        .toBe("重新读取之后");
      const stored = await native<{ draft: { prompt: string } }>("get_image_project", { projectId: id });
      expect(stored.draft.prompt).toBe("读取时写下的指令");
    } finally {
      await reload.end();
    }
  });

  it("while a generation started elsewhere holds the project, asks again until it is free", { timeout: LIMIT }, async () => {
    const id = await createImageProject("忙碌中");
    const draft = { name: "忙碌中", prompt: "雪山日出", aspect_ratio: "16:9" };
    await native("save_image_project", { projectId: id, draft });
    await openProject(id);
    const { references } = await native<{ references: { version: string } }>("get_image_project", { projectId: id });
    // The stand-in holds the image back until the page has seen the project busy a few times.
    await cloud.control("POST", "/__control/faults", { path: "/images/generate-project", method: "POST", hold: true, times: 1 });
    const elsewhere = native<{ id: string; storage_key: string }>("generate_project_image", {
      projectId: id,
      draft,
      referenceVersion: references.version,
      token: tokens.access_token,
    });
    await expect
      .poll(
        async () =>
          (await cloud.control<{ path: string }[]>("GET", "/__control/requests")).filter((r) => r.path === "/images/generate-project").length,
        {
          timeout: LIMIT,
        },
      )
      .toBeGreaterThan(0);

    // Back to the list and into the project again, inside the page (a full load would end the
    // other session's work).
    await page.locator(".back-link").click();
    await page.locator(".project-card", { hasText: "忙碌中" }).click();
    await page.waitForSelector(".image-creation-form", { timeout: LIMIT });
    expect(await submit().textContent()).toBe("正在处理…");
    expect(await page.locator(".image-creation-empty").textContent()).toBe("正在处理图片…");
    expect(await nameField().isDisabled()).toBe(true);
    expect(await promptField().isDisabled()).toBe(true);
    const firstBusyLoad = named("get_image_project").length;
    await expect.poll(() => named("get_image_project").length, { timeout: LIMIT }).toBeGreaterThan(firstBusyLoad);

    await expect.poll(() => cloud.release(), { timeout: LIMIT }).toBe(1);
    const made = await elsewhere;
    await expect.poll(() => submit().textContent(), { timeout: LIMIT }).toBe("立即生成");
    expect(await page.locator(".image-creation-main img").getAttribute("src")).toContain(made.storage_key);
    // Free again: the polling stopped with the load that saw it free.
    const loads = named("get_image_project").length;
    await page.getByLabel("生图指令").fill("雪山日出，云海");
    await expect.poll(() => named("save_image_project").length, { timeout: LIMIT }).toBe(1);
    expect(named("get_image_project").length).toBe(loads);
  });
});

describe("export", () => {
  it("saves the image into the dialog's folder, and a cancelled dialog shows nothing", { timeout: LIMIT }, async () => {
    for (const file of readdirSync(saveDir)) rmSync(path.join(saveDir, file), { force: true });
    const id = await createImageProject("导出海报");
    await native("save_image_project", { projectId: id, draft: { name: "导出海报", prompt: "港口的清晨", aspect_ratio: "1:1" } });
    await openProject(id);
    await submit().click();
    const exportButton = page.getByRole("button", { name: "导出图片" });
    await exportButton.waitFor({ timeout: LIMIT });

    await exportButton.click();
    await expect.poll(() => toast("图片已导出").count(), { timeout: LIMIT }).toBe(1);
    const saved = readdirSync(saveDir);
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatch(/\.png$/);
    expect(readFileSync(path.join(saveDir, saved[0])).subarray(0, 8)).toEqual(PNG_SIGNATURE);
    const answer = named("export_project_image")[0];
    expect(answer.args).toMatchObject({ projectId: id });

    // The same name again: the same-name question is answered with nothing, which cancels.
    for (const close of await page.locator(".toast-close").all()) await close.click();
    await expect.poll(() => page.locator(".toast").count(), { timeout: LIMIT }).toBe(0);
    await answerDialog(null);
    const exported = page.waitForResponse((response) => new URL(response.url()).pathname === "/invoke/export_project_image");
    await exportButton.click();
    const response = await exported;
    expect(await response.json()).toBe(null);
    await expect.poll(() => exportButton.isEnabled(), { timeout: LIMIT }).toBe(true);
    expect(await page.locator(".toast").count()).toBe(0);
    expect(readdirSync(saveDir)).toEqual(saved);
  });
});
