// The command and cloud client against the headless host's wire form: fetch is the boundary, played
// by a fake that answers both the host's /invoke/<command> and the cloud service.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  ApiError,
  apiErrorFromResponse,
  assetUrl,
  clearTokens,
  cloudFetch,
  generationErrorMessage,
  getAccessToken,
  getAuthSessionId,
  getRefreshToken,
  getWorkspaceSessionId,
  invokeCmd,
  isTokenExpiring,
  isVideoModerationError,
  openLocalWorkspace,
  resetClientForTests,
  setNavigatorForTests,
  setTokens,
} from "./api.ts";

const CLOUD = "http://127.0.0.1:9/api/v1";

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: Record<string, unknown> | undefined;
}

type Handler = (sent: Sent) => Response | Promise<Response>;

let sent: Sent[] = [];
let handlers: Record<string, Handler> = {};
let navigations: string[] = [];

function json(status: number, body: unknown): Response {
  return new Response(body === undefined ? null : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

/** A JWT whose exp lies `seconds` from now (the signature is not checked by the page). */
function jwt(seconds: number, sub = "u-1"): string {
  const encode = (value: unknown) => btoa(JSON.stringify(value)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  return `${encode({ alg: "HS256" })}.${encode({ sub, exp: Date.now() / 1000 + seconds })}.sig`;
}

function path(url: string): string {
  return url.startsWith(CLOUD) ? url.slice(CLOUD.length) : url;
}

const fetchFake = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = String(input);
  const headers = Object.fromEntries(
    Object.entries((init?.headers ?? {}) as Record<string, string>).map(([name, value]) => [name.toLowerCase(), value]),
  );
  const record: Sent = {
    url: path(url),
    method: init?.method ?? "GET",
    headers,
    body: typeof init?.body === "string" && init.body !== "" ? JSON.parse(init.body) : undefined,
  };
  sent.push(record);
  const handler = handlers[record.url];
  if (!handler) return json(404, { message: "no route " + record.url, code: "not_found" });
  return handler(record);
});

const calls = (url: string) => sent.filter((request) => request.url === url);

/**
 * Opens a workspace through open_workspace, as a sign-in does, then leaves `access` stored as the
 * access token (as a later renewal or the passing of time would).
 */
async function signedInWithWorkspace(access: string, refresh = "r-1"): Promise<void> {
  setTokens(jwt(3600), refresh);
  handlers["/invoke/open_workspace"] = () => json(200, { session_id: "ws-1", offer_import: false });
  await openLocalWorkspace("u-1", "13800000000");
  localStorage.setItem("vexa_access_token", access);
  sent = [];
}

beforeEach(() => {
  localStorage.clear();
  resetClientForTests();
  sent = [];
  handlers = { "/invoke/close_workspace": () => json(200, null) };
  navigations = [];
  setNavigatorForTests((url) => navigations.push(url));
  vi.stubGlobal("fetch", fetchFake);
  window.__DRAWLARK_HOST__ = Object.freeze({
    kind: "headless",
    cloudApiBase: CLOUD,
    mediaBase: "/vexa-asset/",
    videoBase: "",
  });
  window.history.replaceState(null, "", "/projects?tab=video");
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("isTokenExpiring", () => {
  it.each([
    ["exp 59 s ahead", jwt(59), true],
    ["exp 61 s ahead", jwt(61), false],
    ["exp in the past", jwt(-5), true],
    ["not a JWT", "opaque-token", false],
    ["bad base64 payload", "a.@@@.c", false],
    ["payload not JSON", `a.${btoa("not json")}.c`, false],
    ["exp not a number", `a.${btoa(JSON.stringify({ exp: "1" }))}.c`, false],
  ])("%s", (_name, token, expected) => {
    expect(isTokenExpiring(token)).toBe(expected);
  });
});

describe("the auth session id", () => {
  it("changes with every stored or removed login and names a legacy login", () => {
    expect(getAuthSessionId()).toBe("0:anonymous");
    localStorage.setItem("vexa_access_token", "t");
    expect(getAuthSessionId()).toBe("0:legacy");
    setTokens("a", "b");
    const signedIn = getAuthSessionId();
    expect(signedIn).toMatch(/^1:\d+-\d+-\d+-\d+$/);
    clearTokens();
    expect(getAuthSessionId()).toBe("2:anonymous");
    setTokens("a", "b");
    expect(getAuthSessionId()).not.toBe(signedIn);
  });
});

describe("invokeCmd", () => {
  it("refuses a workspace command before a workspace is open, without a native call; ping still runs", async () => {
    handlers["/invoke/ping"] = () => json(200, "pong");
    await expect(invokeCmd("list_projects")).rejects.toMatchObject({ code: "cancelled", message: "" });
    expect(await invokeCmd("ping")).toBe("pong");
    expect(sent.map((request) => request.url)).toEqual(["/invoke/ping"]);
  });

  it("adds the workspace session last, replacing a key of that name", async () => {
    await signedInWithWorkspace(jwt(3600));
    handlers["/invoke/list_projects"] = () => json(200, []);
    await invokeCmd("list_projects", { workspaceSession: "forged", page: 1 });
    expect(calls("/invoke/list_projects")[0].body).toEqual({ workspaceSession: "ws-1", page: 1 });
    expect(getWorkspaceSessionId()).toBe("ws-1");
  });

  it.each([
    ["59 s ahead: renewed before the call", 59, 1],
    ["61 s ahead: sent as it is", 61, 0],
  ])("a token %s", async (_name, seconds, renewals) => {
    const token = jwt(seconds);
    await signedInWithWorkspace(token);
    handlers["/auth/refresh"] = () => json(200, { access_token: "fresh", refresh_token: "r-2" });
    handlers["/invoke/generate_batch"] = () => json(200, { ok: true });
    await invokeCmd("generate_batch", { token });
    expect(calls("/auth/refresh")).toHaveLength(renewals);
    expect(calls("/invoke/generate_batch")[0].body?.token).toBe(renewals ? "fresh" : token);
  });

  it("shares one renewal between two commands sent together with an expiring token", async () => {
    const token = jwt(10);
    await signedInWithWorkspace(token);
    handlers["/auth/refresh"] = () => json(200, { access_token: "fresh", refresh_token: "r-2" });
    handlers["/invoke/split_storyboard"] = () => json(200, { job: 1 });
    handlers["/invoke/generate_batch"] = () => json(200, { job: 2 });
    await Promise.all([invokeCmd("split_storyboard", { token }), invokeCmd("generate_batch", { token })]);
    expect(calls("/auth/refresh")).toHaveLength(1);
    expect(calls("/auth/refresh")[0].body).toEqual({ refresh_token: "r-1" });
    expect(calls("/auth/refresh")[0].headers.authorization).toBeUndefined();
    expect(calls("/invoke/split_storyboard")[0].body?.token).toBe("fresh");
    expect(calls("/invoke/generate_batch")[0].body?.token).toBe("fresh");
    expect([getAccessToken(), getRefreshToken()]).toEqual(["fresh", "r-2"]);
  });

  it.each([
    ["generate_videos", true],
    ["regenerate_video_segment", true],
    ["download_replacement_video", true],
    ["cache_replacement_segment", true],
    ["generate_batch", false],
  ])("%s receives the refresh token: %s", async (name, expected) => {
    await signedInWithWorkspace(jwt(3600), "r-9");
    handlers["/invoke/" + name] = () => json(200, {});
    await invokeCmd(name, { token: getAccessToken() });
    const body = calls("/invoke/" + name)[0].body ?? {};
    expect("refreshToken" in body).toBe(expected);
    if (expected) expect(body.refreshToken).toBe("r-9");
  });

  it("retries once after invalid_token with a renewed token (a non-JWT token is not renewed in advance)", async () => {
    await signedInWithWorkspace("opaque-1");
    handlers["/auth/refresh"] = () => json(200, { access_token: "opaque-2", refresh_token: "r-2" });
    handlers["/invoke/generate_batch"] = ({ body }) =>
      body?.token === "opaque-1" ? json(422, { message: "登录已失效", code: "invalid_token" }) : json(200, { job: 7 });
    expect(await invokeCmd("generate_batch", { token: "opaque-1" })).toEqual({ job: 7 });
    expect(calls("/invoke/generate_batch").map((request) => request.body?.token)).toEqual(["opaque-1", "opaque-2"]);
    expect(navigations).toEqual([]);
  });

  it("signs out by force when the retry fails the same way, and the page gets cancelled", async () => {
    await signedInWithWorkspace("opaque-1");
    handlers["/auth/refresh"] = () => json(200, { access_token: "opaque-2", refresh_token: "r-2" });
    handlers["/invoke/generate_batch"] = () => json(422, { message: "登录已失效", code: "invalid_token" });
    await expect(invokeCmd("generate_batch", { token: "opaque-1" })).rejects.toMatchObject({ code: "cancelled", message: "" });
    expect(calls("/invoke/generate_batch")).toHaveLength(2);
    expect(getAccessToken()).toBeNull();
    expect(navigations).toEqual(["/login?next=%2Fprojects%3Ftab%3Dvideo"]);
    expect(calls("/invoke/close_workspace")[0].body).toEqual({ sessionId: "ws-1" });
  });

  it.each([["/login"], ["/register"]])("on %s a forced sign-out clears the login without navigating", async (where) => {
    await signedInWithWorkspace(jwt(10));
    window.history.replaceState(null, "", where);
    handlers["/auth/refresh"] = () => json(401, { message: "over", code: "invalid_token" });
    await expect(invokeCmd("generate_batch", { token: getAccessToken() })).rejects.toMatchObject({ code: "cancelled" });
    expect(getRefreshToken()).toBeNull();
    expect(navigations).toEqual([]);
  });

  it("passes a failing renewal through and keeps both tokens", async () => {
    const token = jwt(10);
    await signedInWithWorkspace(token);
    handlers["/auth/refresh"] = () => json(500, { message: "服务繁忙", code: "server_error" });
    await expect(invokeCmd("generate_batch", { token })).rejects.toMatchObject({ status: 500, message: "服务繁忙", code: "server_error" });
    expect([getAccessToken(), getRefreshToken()]).toEqual([token, "r-1"]);
    expect(calls("/invoke/generate_batch")).toHaveLength(0);
  });

  it.each([
    ["no tokens in the answer", json(200, { access_token: "" }), 502, "登录服务响应异常，请稍后重试"],
    ["a body that is not JSON", new Response("<html>", { status: 200 }), 502, "登录服务响应异常，请稍后重试"],
  ])("renewal answering %s", async (_name, answer, status, message) => {
    await signedInWithWorkspace(jwt(10));
    handlers["/auth/refresh"] = () => answer;
    await expect(invokeCmd("generate_batch", { token: getAccessToken() })).rejects.toMatchObject({ status, message });
    expect(getRefreshToken()).toBe("r-1");
  });

  it("drops an answer that arrives after the user logged out", async () => {
    await signedInWithWorkspace(jwt(3600));
    let answer!: (response: Response) => void;
    handlers["/invoke/list_projects"] = () => new Promise((resolve) => (answer = resolve));
    const running = invokeCmd("list_projects");
    await vi.waitFor(() => expect(answer).toBeDefined());
    clearTokens();
    answer(json(200, [{ id: "p-1" }]));
    await expect(running).rejects.toMatchObject({ code: "cancelled", message: "" });
    await expect(invokeCmd("list_projects")).rejects.toMatchObject({ code: "cancelled" });
  });

  it.each([
    [{ message: "HTTP 500: 上游超时", code: "image_provider_error" }, "上游超时", "image_provider_error"],
    [{ message: "HTTP 502 ：  ", code: "video_provider_error" }, "生成失败，请稍后重试", "video_provider_error"],
    [{ message: "项目不存在", code: "not_found" }, "项目不存在", "not_found"],
  ])("maps the failure %j", async (failure, message, code) => {
    await signedInWithWorkspace(jwt(3600));
    handlers["/invoke/get_project"] = () => json(422, failure);
    const error = await invokeCmd("get_project", { id: "p" }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({ status: 0, message, code });
  });
});

describe("cloudFetch", () => {
  it("sends a non-public path without Authorization when signed out; its 401 ends nothing stored but navigates", async () => {
    handlers["/voices"] = () => json(401, { message: "登录已失效", code: "unauthorized" });
    await expect(cloudFetch("/voices")).rejects.toMatchObject({ status: 401, code: "unauthorized" });
    expect(calls("/voices")[0].headers.authorization).toBeUndefined();
    expect(calls("/voices")[0].headers["content-type"]).toBe("application/json");
    expect(navigations).toEqual(["/login?next=%2Fprojects%3Ftab%3Dvideo"]);
  });

  it("sends /auth/login without Authorization and returns its answer after the login changed", async () => {
    setTokens("old", "r-old");
    handlers["/auth/login"] = () => {
      clearTokens();
      return json(200, { access_token: "a", refresh_token: "r", user: { id: "u-1", phone: "1" } });
    };
    const answer = await cloudFetch<{ access_token: string }>("/auth/login", { method: "POST", body: "{}" });
    expect(answer.access_token).toBe("a");
    expect(calls("/auth/login")[0].headers.authorization).toBeUndefined();
  });

  it("renews once on 401 and resends; a persisting 401 signs out", async () => {
    setTokens("t-1", "r-1");
    handlers["/auth/refresh"] = () => json(200, { access_token: "t-2", refresh_token: "r-2" });
    handlers["/auth/me"] = ({ headers }) =>
      headers.authorization === "Bearer t-2" ? json(200, { id: "u-1", phone: "1" }) : json(401, { message: "x", code: "unauthorized" });
    expect(await cloudFetch("/auth/me")).toEqual({ id: "u-1", phone: "1" });
    expect(calls("/auth/me").map((request) => request.headers.authorization)).toEqual(["Bearer t-1", "Bearer t-2"]);

    handlers["/auth/me"] = () => json(401, { message: "登录已失效", code: "unauthorized" });
    handlers["/auth/refresh"] = () => json(200, { access_token: "t-3", refresh_token: "r-3" });
    await expect(cloudFetch("/auth/me")).rejects.toMatchObject({ status: 401 });
    expect(getAccessToken()).toBeNull();
    expect(navigations).toHaveLength(1);
  });

  it("renews before the request when only a refresh token is stored, and fails when it cannot", async () => {
    localStorage.setItem("vexa_refresh_token", "r-1");
    handlers["/auth/refresh"] = () => json(401, { message: "over" });
    await expect(cloudFetch("/voices")).rejects.toMatchObject({ status: 401, message: "登录已失效，请重新登录", code: "invalid_token" });
    expect(calls("/voices")).toHaveLength(0);
    expect(getRefreshToken()).toBeNull();
  });

  it.each([
    ["204", () => new Response(null, { status: 204 }), { ok: undefined }],
    [
      "500 without JSON",
      () => new Response("boom", { status: 500, statusText: "Internal Server Error" }),
      { status: 500, message: "Internal Server Error", code: undefined },
    ],
    [
      "409 with code",
      () => json(409, { message: "重复提交", code: "feedback_conflict" }),
      { status: 409, message: "重复提交", code: "feedback_conflict" },
    ],
  ])("an answer %s", async (_name, answer, expected) => {
    setTokens("t-1", "r-1");
    handlers["/feedback"] = answer;
    const outcome = await cloudFetch("/feedback", { method: "POST", body: "{}" }).then(
      (ok) => ({ ok }),
      (error: ApiError) => ({ status: error.status, message: error.message, code: error.code }),
    );
    expect(outcome).toEqual(expected);
  });
});

describe("apiErrorFromResponse", () => {
  it.each([
    [json(400, { message: "验证码错误", code: "invalid_code" }), 400, "验证码错误", "invalid_code"],
    [new Response(JSON.stringify({ code: "x" }), { status: 403, statusText: "Forbidden" }), 403, "Forbidden", "x"],
    [new Response("<html>", { status: 502, statusText: "Bad Gateway" }), 502, "Bad Gateway", undefined],
  ])("%#", async (response, status, message, code) => {
    const error = await apiErrorFromResponse(response);
    expect([error.name, error.status, error.message, error.code]).toEqual(["ApiError", status, message, code]);
  });
});

describe("message helpers", () => {
  it.each([
    ["HTTP 500: 上游超时", "上游超时"],
    ["图片生成请求失败: HTTP 429：太多请求", "太多请求"],
    ["http 500 : HTTP 502:  ", "生成失败，请稍后重试"],
    ["  HTTP 500: x", "HTTP 500: x"],
    ["上游 HTTP 500: 出错", "上游 HTTP 500: 出错"],
    ["", "生成失败，请稍后重试"],
  ])("generationErrorMessage(%j)", (input, expected) => {
    expect(generationErrorMessage(input)).toBe(expected);
  });

  it.each([
    [undefined, false],
    ["", false],
    ["outputvideosensitivecontentdetected", true],
    ["may contain Sensitive Information", true],
    ["生成的视频可能包含敏感信息", true],
    ["任务处理失败，请稍后重试；如持续失败，请联系客服并提供任务ID", true],
    ["网络错误", false],
  ])("isVideoModerationError(%j)", (input, expected) => {
    expect(isVideoModerationError(input)).toBe(expected);
  });
});

describe("openLocalWorkspace and assetUrl", () => {
  it("opens once for two calls at once, not again after success; assetUrl follows the session", async () => {
    setTokens(jwt(3600), "r-1");
    handlers["/invoke/open_workspace"] = () => json(200, { session_id: "ws-7", offer_import: false });
    expect(assetUrl("a.png")).toBeUndefined();
    await Promise.all([openLocalWorkspace("u-1", "13800000000"), openLocalWorkspace("u-1", "13800000000")]);
    await openLocalWorkspace("u-1", "13800000000");
    expect(calls("/invoke/open_workspace")).toHaveLength(1);
    expect(calls("/invoke/open_workspace")[0].body).toEqual({ expectedUserId: "u-1", token: getAccessToken() });
    expect(assetUrl("a.png")).toBe("/vexa-asset/ws-7_a.png");
    expect(assetUrl("")).toBeUndefined();
  });

  it("closes a session opened for a login that changed meanwhile", async () => {
    setTokens(jwt(3600), "r-1");
    let answer!: (response: Response) => void;
    handlers["/invoke/open_workspace"] = () => new Promise((resolve) => (answer = resolve));
    const opening = openLocalWorkspace("u-1", "13800000000");
    await vi.waitFor(() => expect(answer).toBeDefined());
    setTokens(jwt(3600), "r-2");
    answer(json(200, { session_id: "ws-late", offer_import: false }));
    await expect(opening).rejects.toMatchObject({ code: "cancelled" });
    expect(calls("/invoke/close_workspace").map((request) => request.body)).toEqual([{ sessionId: "ws-late" }]);
    expect(getWorkspaceSessionId()).toBeUndefined();
  });
});
