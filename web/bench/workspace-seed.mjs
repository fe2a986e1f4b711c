// The programs and the data behind the workspace benchmark: the headless host and the cloud stand-in,
// each started and known by the line it prints; a signed-in account from the stand-in; and comic and
// video projects with a style and a storyboard of a chosen length, filled through native commands
// sent straight to the host (comic shots added one by one and illustrated with full-size uploads,
// video shots from a split, so that they carry acts).
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

import { encodeRgbPng } from "../scripts/png.mjs";
import { DRAWLARK_BIN, HOST_READY, STANDIN_BIN, STANDIN_READY, startProgram } from "../scripts/programs.mjs";

const SEEDED_PHONE = "13800000000";
const SEEDED_PASSWORD = "password123";
/** A split of a few hundred shots is slow on a busy machine; this is a limit, not a measurement. */
const SPLIT_LIMIT_MS = 300_000;

/**
 * The stand-in, the host (`bin`, fresh data folder, uploads to the stand-in) and a signed-in account.
 * `native(name, args)` sends a command straight to the host in a workspace session of its own;
 * `dialog(paths)` queues the answer of the host's next file dialog; `control` talks to the stand-in.
 */
export async function startPrograms(bin = DRAWLARK_BIN) {
  const cloud = await startProgram(STANDIN_BIN, ["--port", "0"], {}, STANDIN_READY);
  const cloudOrigin = new URL(cloud.line).origin;
  const dataDir = mkdtempSync(path.join(tmpdir(), "drawlark-bench-"));
  let host;
  try {
    const key = randomBytes(16).toString("hex");
    host = await startProgram(
      bin,
      ["--serve", "--port", "0", "--data-dir", dataDir],
      { DRAWLARK_HOST_KEY: key, NEXT_PUBLIC_CLOUD_API_BASE: cloud.line, DRAWLARK_MXAPI_BASE: cloudOrigin },
      HOST_READY,
    );
    const login = await fetch(cloud.line + "/auth/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ phone: SEEDED_PHONE, password: SEEDED_PASSWORD }),
    });
    if (login.status !== 200) throw new Error(`sign-in at the stand-in: ${login.status} ${await login.text()}`);
    const signedIn = await login.json();
    const tokens = { access_token: signedIn.access_token, refresh_token: signedIn.refresh_token };
    const url = host.line;
    const origin = new URL(url).origin;

    const call = async (command, body) => {
      const response = await fetch(`${origin}/invoke/${command}`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Host-Key": key },
        body: JSON.stringify(body),
      });
      return { status: response.status, text: await response.text() };
    };
    let session = null;
    const openSession = async () => {
      const opened = await call("open_workspace", { token: tokens.access_token, expectedUserId: signedIn.user.id });
      if (opened.status !== 200) throw new Error(`open_workspace: ${opened.status} ${opened.text}`);
      session = JSON.parse(opened.text).session_id;
      if (!session) throw new Error(`open_workspace gave no session: ${opened.text}`);
    };
    const native = async (name, args) => {
      if (session === null) await openSession();
      let answer = await call(name, { ...args, workspaceSession: session });
      if (answer.status === 422 && JSON.parse(answer.text).code === "cancelled") {
        await openSession();
        answer = await call(name, { ...args, workspaceSession: session });
      }
      if (answer.status !== 200) throw new Error(`${name}: ${answer.status} ${answer.text.slice(0, 300)}`);
      return JSON.parse(answer.text);
    };
    const dialog = async (paths) => {
      const queued = await fetch(origin + "/host/dialog", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Host-Key": key },
        body: JSON.stringify(paths),
      });
      if (queued.status !== 204) throw new Error(`the host's dialog queue: ${queued.status} ${await queued.text()}`);
    };
    const control = async (method, route, body) => {
      const response = await fetch(cloudOrigin + route, {
        method,
        headers: body === undefined ? {} : { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      if (!response.ok) throw new Error(`${method} ${route}: ${response.status} ${await response.text()}`);
      const text = await response.text();
      return text === "" ? undefined : JSON.parse(text);
    };

    return {
      url,
      origin,
      dataDir,
      userId: signedIn.user.id,
      tokens,
      native,
      dialog,
      control,
      async stop() {
        await host.stop();
        await cloud.stop();
        rmSync(dataDir, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await host?.stop();
    await cloud.stop();
    rmSync(dataDir, { recursive: true, force: true });
    throw error;
  }
}

/**
 * A full-size RGB PNG (no thumbnails exist: the pages show stored pictures as they are), a pattern
 * of smooth bands and a grid that deflate packs to a few hundred KiB, tinted by `tint`.
 */
export function fullSizePicture(size, tint) {
  const stride = 1 + size * 3;
  const pixels = Buffer.alloc(stride * size);
  for (let y = 0; y < size; y++) {
    const row = y * stride;
    pixels[row] = 0;
    for (let x = 0; x < size; x++) {
      const at = row + 1 + x * 3;
      const grid = x % 96 < 3 || y % 96 < 3;
      pixels[at] = grid ? 30 : (x * 255) / size + tint * 41;
      pixels[at + 1] = grid ? 30 : (y * 255) / size + tint * 23;
      pixels[at + 2] = grid ? 30 : ((x + y) * 127) / size + tint * 67;
    }
  }
  return encodeRgbPng(size, size, pixels);
}

/** The first active style: every project needs one before a split or an image. */
async function activeStyleId(native) {
  const styles = await native("list_styles", {});
  const style = styles.find((item) => item.status === "active");
  if (!style) throw new Error("no active style to give the projects");
  return style.id;
}

const SCENES = ["雨夜的街角", "清晨的车站", "喧闹的集市", "安静的图书馆", "海边的灯塔", "山间的小路", "天台的晚风", "旧书店门口"];
const ACTIONS = ["主角停下脚步", "她回头看了一眼", "少年握紧了信", "老人轻声叹气", "猫从窗台跳下", "灯光忽然熄灭"];

/** The content of shot `n` (0-based): a line of the kind a split writes, different for every shot. */
function shotText(n) {
  return `${SCENES[n % SCENES.length]}，${ACTIONS[n % ACTIONS.length]}，远处传来第${n + 1}声汽笛，画面定格在她的侧脸上。`;
}

/** A comic project of `count` shots, each with its content and, when `pictures` is given, an uploaded image. */
export async function seedComic(native, name, count, pictures) {
  const styleId = await activeStyleId(native);
  const project = await native("create_project", { body: { name, type: "comic" } });
  await native("update_project", {
    projectId: project.id,
    body: {
      script: Array.from({ length: count }, (_, n) => shotText(n))
        .join("\n")
        .slice(0, 5000),
      style_id: styleId,
    },
  });
  const added = [];
  for (let n = 0; n < count; n++) added.push(await native("add_shot", { projectId: project.id, body: { content: shotText(n), prompt: null } }));
  if (pictures) {
    // Uploads of different shots are independent: a few at once.
    const bytes = pictures.map((picture) => Array.from(picture));
    let next = 0;
    const upload = async () => {
      while (next < added.length) {
        const n = next++;
        await native("upload_shot_image", { shotId: added[n].id, bytes: bytes[n % bytes.length], filename: `shot-${n + 1}.png` });
      }
    };
    await Promise.all(Array.from({ length: 4 }, upload));
  }
  const shots = await native("list_shots", { projectId: project.id });
  if (shots.length !== count) throw new Error(`${name}: ${shots.length} shots stored, ${count} wanted`);
  if (pictures && shots.some((shot) => !shot.selected_image_storage_key)) throw new Error(`${name}: a shot has no image`);
  return project.id;
}

/**
 * A video project of `count` shots (a multiple of five): a script of count / 5 paragraphs of five
 * sentences, which the stand-in's model cuts into acts of five shots, split through split_storyboard.
 */
export async function seedVideo(native, token, name, count) {
  if (count % 5 !== 0) throw new Error("a video storyboard is seeded in acts of five shots");
  const styleId = await activeStyleId(native);
  const project = await native("create_project", { body: { name, type: "video", aspect_ratio: "16:9" } });
  const paragraphs = [];
  for (let act = 0; act < count / 5; act++) {
    const sentences = [];
    for (let n = act * 5; n < act * 5 + 5; n++) sentences.push(`${SCENES[n % SCENES.length]}里${ACTIONS[n % ACTIONS.length]}第${n + 1}次。`);
    paragraphs.push(sentences.join(""));
  }
  const script = paragraphs.join("\n\n");
  if ([...script].length > 5000) throw new Error(`the video script of ${count} shots is over 5000 characters`);
  await native("update_project", { projectId: project.id, body: { script, style_id: styleId } });
  const ticket = await native("split_storyboard", { projectId: project.id, body: {}, token });
  const deadline = Date.now() + SPLIT_LIMIT_MS;
  for (;;) {
    const job = await native("get_job", { jobId: ticket.id });
    if (job.status === "done") break;
    if (job.status === "failed") throw new Error(`${name}: the split failed: ${job.error}`);
    if (Date.now() > deadline) throw new Error(`${name}: the split did not end`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  const shots = await native("list_shots", { projectId: project.id });
  if (shots.length !== count) throw new Error(`${name}: the split gave ${shots.length} shots, ${count} wanted`);
  if (shots.some((shot) => shot.act_index === null)) throw new Error(`${name}: a shot of the split has no act`);
  // Longer texts than a split writes, as a user would leave them.
  for (const shot of shots.slice(0, 5)) await native("update_shot", { shotId: shot.id, body: { content: shotText(shot.index) } });
  return project.id;
}
