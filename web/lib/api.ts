// The command and cloud client: every page reaches the native core through invokeCmd (by way of the
// typed functions of commands.ts) and the cloud service through cloudFetch. This module owns the
// stored login, the auth session id that tells a current answer from a stale one, the open workspace
// session, the single-flight token renewal and the forced sign-out. No token or password is ever written to the console.
import { invoke, isInsideApp, mediaUrl } from "./bridge.ts";
import type { ErrorCode } from "./commands.ts";
import { replayOwedWrites } from "./owed-writes.ts";
import { readKey, writeKey } from "./storage.ts";
import { emitConfirm, emitToast } from "./toast.ts";

// ---------------------------------------------------------------------------------------------
// Constants and the error type.

/** The cloud address outside the app (the host tells its own through window.__DRAWLARK_HOST__). */
export const DEFAULT_CLOUD_API_BASE = "https://api.vexa-creator.com/api/v1";

export const MAX_PASSWORD_BYTES = 72;
export const VIDEO_GENERATION_FAILURE = "当前内容不合规，请编辑内容后重新生成";
export const GENERATION_ERROR_PREFIX = /^(?:(?:[^\r\n:：]+请求失败\s*[:：]\s*)?HTTP\s+\d{3}\s*[:：]\s*)+/i;

export const ACCESS_TOKEN_KEY = "vexa_access_token";
export const REFRESH_TOKEN_KEY = "vexa_refresh_token";
export const AUTH_SESSION_KEY = "vexa_auth_session";
export const LEGACY_BYOK_KEYS = [
  "vexa_provider_key",
  "vexa_text_model",
  "vexa_voice_model",
  "vexa_image_model",
  "vexa_video_model",
  "vexa_tts_api_key",
] as const;

const REFRESH_TIMEOUT_MS = 15_000;
const SESSION_OVER = "登录已失效，请重新登录";
const REFRESH_UNREACHABLE = "暂时无法验证登录，请检查网络后重试";
const REFRESH_BAD_ANSWER = "登录服务响应异常，请稍后重试";
const WORKSPACE_UNAVAILABLE = "本地工作区暂时无法打开，请重试";

/** Commands that run without a workspace session. */
const SESSIONLESS_COMMANDS = new Set(["ping", "open_external"]);
/** Commands to which the native core also needs the refresh token, for long work. */
const REFRESH_TOKEN_COMMANDS = new Set(["generate_videos", "regenerate_video_segment", "download_replacement_video", "cache_replacement_segment"]);

/**
 * The one error type pages test. status 0 for native failures and the client's own findings. A
 * cloud answer may carry a code outside ErrorCode; no page tells such codes apart.
 */
export class ApiError extends Error {
  readonly status: number;
  readonly code?: ErrorCode;

  constructor(status: number, message: string, code?: string) {
    const shown = code === "image_provider_error" || code === "video_provider_error" ? generationErrorMessage(message) : message;
    super(shown);
    this.name = "ApiError";
    this.status = status;
    if (code !== undefined) this.code = code as ErrorCode;
  }
}

/** The message of an ApiError, or undefined for any other failure and for an empty message. */
export function nonEmptyMessage(failure: unknown): string | undefined {
  return failure instanceof ApiError && failure.message !== "" ? failure.message : undefined;
}

/**
 * Shows a failure as an error toast: the ApiError's own message (none for a dropped answer, whose
 * message is empty), else `fallback`.
 */
export function showFailure(failure: unknown, fallback: string): void {
  const message = failure instanceof ApiError ? failure.message : fallback;
  if (message !== "") emitToast({ type: "error", message });
}

function cancelled(): ApiError {
  return new ApiError(0, "", "cancelled");
}

/** True for the error of an answer that was dropped because the login changed. */
export function isCancelled(error: unknown): boolean {
  return error instanceof ApiError && error.code === "cancelled";
}

// ---------------------------------------------------------------------------------------------
// Message helpers.

export function generationErrorMessage(message: string): string {
  const cleaned = String(message ?? "")
    .replace(GENERATION_ERROR_PREFIX, "")
    .trim();
  return cleaned === "" ? "生成失败，请稍后重试" : cleaned;
}

export function isVideoModerationError(message: string | null | undefined): boolean {
  if (!message) return false;
  const lower = message.toLowerCase();
  return (
    lower.includes("outputvideosensitivecontentdetected") ||
    lower.includes("sensitive information") ||
    message.includes("生成的视频可能包含敏感信息") ||
    lower.includes("任务处理失败，请稍后重试；如持续失败，请联系客服并提供任务id")
  );
}

/** What a video start, job or segment that failed without a usable reason shows. */
export const VIDEO_GENERATION_FALLBACK = "视频生成失败，请稍后重试";

/**
 * The text of a failed video generation: the content-review text only when one of the texts is a
 * content-review refusal; otherwise the first non-blank text without its transport prefix, or
 * VIDEO_GENERATION_FALLBACK when there is none. A refused start (no login, no style, a busy job)
 * is thus told as it is, not as a content problem.
 */
export function videoGenerationErrorMessage(...messages: unknown[]): string {
  const texts = messages.filter((message): message is string => typeof message === "string" && message.trim() !== "");
  if (texts.some((text) => isVideoModerationError(text))) return VIDEO_GENERATION_FAILURE;
  return texts.length > 0 ? generationErrorMessage(texts[0]) : VIDEO_GENERATION_FALLBACK;
}

/** The UTF-8 length of a text in bytes. */
export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

// ---------------------------------------------------------------------------------------------
// Cloud address.

function cloudBase(): string {
  const configured = typeof window === "undefined" ? undefined : window.__DRAWLARK_HOST__?.cloudApiBase;
  return configured ? configured.replace(/\/+$/, "") : DEFAULT_CLOUD_API_BASE;
}

export function cloudUrl(path: string): string {
  return cloudBase() + path;
}

// ---------------------------------------------------------------------------------------------
// Stored login and module state.

interface OpenWorkspace {
  authSession: string;
  userId: string;
  id: string;
}

interface PendingOpen {
  authSession: string;
  userId: string;
  promise: Promise<void>;
}

interface PendingRenewal {
  session: string;
  token: string;
  promise: Promise<string | null>;
}

let authCounter = 0;
let currentWorkspace: OpenWorkspace | undefined;
let pendingOpen: PendingOpen | undefined;
let pendingRenewal: PendingRenewal | undefined;

export function getAccessToken(): string | null {
  return readKey(ACCESS_TOKEN_KEY);
}

export function getRefreshToken(): string | null {
  return readKey(REFRESH_TOKEN_KEY);
}

export function cloudToken(): { token: string | null } {
  return { token: getAccessToken() };
}

function randomSessionId(): string {
  const values = new Uint32Array(4);
  crypto.getRandomValues(values);
  return Array.from(values, (value) => String(value)).join("-");
}

export function getAuthSessionId(): string {
  const stored = readKey(AUTH_SESSION_KEY);
  let login: string;
  if (stored) login = stored;
  else if (getAccessToken() !== null || getRefreshToken() !== null) login = "legacy";
  else login = "anonymous";
  return authCounter + ":" + login;
}

function assertAuthSession(captured: string): void {
  if (getAuthSessionId() !== captured) throw cancelled();
}

export function setTokens(access: string, refresh: string): void {
  closeCurrentWorkspace();
  authCounter += 1;
  writeKey(AUTH_SESSION_KEY, randomSessionId());
  writeKey(ACCESS_TOKEN_KEY, access);
  writeKey(REFRESH_TOKEN_KEY, refresh);
}

export function clearTokens(): void {
  closeCurrentWorkspace();
  authCounter += 1;
  writeKey(ACCESS_TOKEN_KEY, null);
  writeKey(REFRESH_TOKEN_KEY, null);
  writeKey(AUTH_SESSION_KEY, null);
}

export function clearLegacyByok(): void {
  for (const key of LEGACY_BYOK_KEYS) writeKey(key, null);
}

function closeWorkspaceSession(id: string): void {
  invoke("close_workspace", { sessionId: id }).catch(() => undefined);
}

function closeCurrentWorkspace(): void {
  const open = currentWorkspace;
  if (!open) return;
  currentWorkspace = undefined;
  closeWorkspaceSession(open.id);
}

export function getWorkspaceSessionId(): string | undefined {
  if (currentWorkspace && currentWorkspace.authSession === getAuthSessionId()) return currentWorkspace.id;
  return undefined;
}

/** The URL of a stored medium of the current workspace session, or undefined. */
export function assetUrl(name: string | null | undefined): string | undefined {
  const session = getWorkspaceSessionId();
  if (!session || !name) return undefined;
  return mediaUrl(session + "_" + name) ?? undefined;
}

// ---------------------------------------------------------------------------------------------
// Token renewal.

function decodeBase64Url(segment: string): string {
  let base64 = segment.replace(/-/g, "+").replace(/_/g, "/");
  while (base64.length % 4 !== 0) base64 += "=";
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
}

/** True when the token's exp lies at most 60 s ahead; false for anything that is not a JWT. */
export function isTokenExpiring(token: string, nowMs: number = Date.now()): boolean {
  try {
    const segment = token.split(".")[1];
    if (segment === undefined) return false;
    const payload = JSON.parse(decodeBase64Url(segment)) as { exp?: unknown } | null;
    const exp = payload?.exp;
    return typeof exp === "number" && exp <= nowMs / 1000 + 60;
  } catch {
    return false;
  }
}

async function requestTokenRefresh(refresh: string): Promise<{ access: string; refresh: string } | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REFRESH_TIMEOUT_MS);
  try {
    let response: Response;
    try {
      response = await fetch(cloudUrl("/auth/refresh"), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ refresh_token: refresh }),
        signal: controller.signal,
      });
    } catch {
      throw new ApiError(0, REFRESH_UNREACHABLE);
    }
    if (response.status === 401) return null;
    if (response.status < 200 || response.status > 299) throw await apiErrorFromResponse(response);
    let body: unknown;
    try {
      body = await response.json();
    } catch (error) {
      if (controller.signal.aborted || !(error instanceof SyntaxError)) throw new ApiError(0, REFRESH_UNREACHABLE);
      throw new ApiError(502, REFRESH_BAD_ANSWER);
    }
    const pair = body as { access_token?: unknown; refresh_token?: unknown } | null;
    if (
      pair === null ||
      typeof pair !== "object" ||
      Array.isArray(pair) ||
      typeof pair.access_token !== "string" ||
      pair.access_token === "" ||
      typeof pair.refresh_token !== "string" ||
      pair.refresh_token === ""
    ) {
      throw new ApiError(502, REFRESH_BAD_ANSWER);
    }
    return { access: pair.access_token, refresh: pair.refresh_token };
  } finally {
    clearTimeout(timer);
  }
}

/**
 * A usable access token in place of `previous`, or null when the login is over. One /auth/refresh
 * request per (auth session, refresh token), whoever asks.
 */
async function renewAccessToken(previous: string | null, captured: string): Promise<string | null> {
  assertAuthSession(captured);
  const stored = getAccessToken();
  if (stored !== null && stored !== previous) return stored;
  const refresh = getRefreshToken();
  if (refresh === null) return null;
  if (pendingRenewal && pendingRenewal.session === captured && pendingRenewal.token === refresh) {
    return pendingRenewal.promise;
  }
  const promise = (async () => {
    const result = await requestTokenRefresh(refresh);
    assertAuthSession(captured);
    if (getRefreshToken() !== refresh) {
      const current = getAccessToken();
      if (current !== null) return current;
      throw cancelled();
    }
    if (result === null) return null;
    writeKey(ACCESS_TOKEN_KEY, result.access);
    writeKey(REFRESH_TOKEN_KEY, result.refresh);
    return result.access;
  })();
  const record: PendingRenewal = { session: captured, token: refresh, promise };
  pendingRenewal = record;
  const clear = () => {
    if (pendingRenewal === record) pendingRenewal = undefined;
  };
  promise.then(clear, clear);
  return promise;
}

// ---------------------------------------------------------------------------------------------
// Forced sign-out.

/** How the client leaves the page; replaced in tests. */
let navigate: (url: string) => void = (url) => window.location.assign(url);

/** Replaces the full-page navigation (tests only). */
export function setNavigatorForTests(next: (url: string) => void): void {
  navigate = next;
}

function forceSignOut(captured: string): void {
  assertAuthSession(captured);
  clearTokens();
  const { pathname, search } = window.location;
  if (pathname === "/login" || pathname === "/register") return;
  navigate("/login?next=" + encodeURIComponent(pathname + search));
}

// ---------------------------------------------------------------------------------------------
// Native commands.

function failureParts(failure: unknown): { message: string; code?: string } {
  if (failure !== null && typeof failure === "object") {
    const record = failure as { message?: unknown; code?: unknown };
    const message = typeof record.message === "string" ? record.message : String(record.message ?? failure);
    const code = record.code === undefined || record.code === null ? undefined : String(record.code);
    return { message, code };
  }
  return { message: String(failure) };
}

function isAuthFailure(failure: unknown): boolean {
  const code = failureParts(failure).code;
  return code === "invalid_token" || code === "unauthorized";
}

export async function invokeCmd<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const captured = getAuthSessionId();
  const needsSession = !SESSIONLESS_COMMANDS.has(name);
  const session = needsSession ? getWorkspaceSessionId() : undefined;
  if (needsSession && session === undefined) throw cancelled();

  const call = async (callArgs: Record<string, unknown>): Promise<T> => {
    assertAuthSession(captured);
    const sent = needsSession ? { ...callArgs, workspaceSession: session } : callArgs;
    const result = await invoke<T>(name, sent);
    assertAuthSession(captured);
    return result;
  };

  let callArgs = args;
  const usesToken = Object.prototype.hasOwnProperty.call(args, "token");
  if (usesToken) {
    let token: string | null = typeof args.token === "string" ? args.token : null;
    if (getRefreshToken() !== null) {
      if (token === null || token === "" || isTokenExpiring(token)) {
        token = await renewAccessToken(token, captured);
        if (token === null) {
          forceSignOut(captured);
          throw cancelled();
        }
        assertAuthSession(captured);
      }
      callArgs = { ...args, token };
      if (REFRESH_TOKEN_COMMANDS.has(name)) callArgs.refreshToken = getRefreshToken();
    }
  }

  let sentToken = callArgs.token;
  try {
    try {
      return await call(callArgs);
    } catch (failure) {
      if (!usesToken || !isAuthFailure(failure)) throw failure;
      const renewed = await renewAccessToken(typeof sentToken === "string" ? sentToken : null, captured);
      if (renewed === null) throw failure;
      assertAuthSession(captured);
      callArgs = { ...callArgs, token: renewed };
      if (Object.prototype.hasOwnProperty.call(callArgs, "refreshToken")) callArgs.refreshToken = getRefreshToken();
      sentToken = renewed;
      return await call(callArgs);
    }
  } catch (failure) {
    assertAuthSession(captured);
    if (isCancelled(failure)) throw failure;
    if (isAuthFailure(failure)) {
      if (usesToken && sentToken === getAccessToken()) forceSignOut(captured);
      throw cancelled();
    }
    const { message, code } = failureParts(failure);
    throw new ApiError(0, message, code);
  }
}

// ---------------------------------------------------------------------------------------------
// Cloud requests.

export interface CloudFetchOptions {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
  signal?: AbortSignal;
  cache?: RequestCache;
}

function isPublicPath(path: string): boolean {
  return path === "/health" || (path.startsWith("/auth/") && path !== "/auth/me");
}

function hasHeader(headers: Record<string, string>, name: string): boolean {
  const lower = name.toLowerCase();
  return Object.keys(headers).some((key) => key.toLowerCase() === lower);
}

export async function apiErrorFromResponse(response: Response): Promise<ApiError> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return new ApiError(response.status, response.statusText);
  }
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return new ApiError(response.status, response.statusText);
  }
  const record = body !== null && typeof body === "object" ? (body as { message?: unknown; code?: unknown }) : {};
  const message = typeof record.message === "string" && record.message !== "" ? record.message : response.statusText;
  const code = typeof record.code === "string" ? record.code : undefined;
  return new ApiError(response.status, message, code);
}

export async function cloudFetch<T = unknown>(path: string, options: CloudFetchOptions = {}): Promise<T> {
  const captured = getAuthSessionId();
  const callerHeaders = options.headers ?? {};
  const withToken = !isPublicPath(path) && !hasHeader(callerHeaders, "Authorization");
  const headers: Record<string, string> = { ...callerHeaders };
  if (!hasHeader(headers, "Content-Type")) headers["Content-Type"] = "application/json";

  let token: string | null = null;
  if (withToken) {
    token = getAccessToken();
    if (token === null && getRefreshToken() !== null) {
      token = await renewAccessToken(null, captured);
      if (token === null) {
        forceSignOut(captured);
        throw new ApiError(401, SESSION_OVER, "invalid_token");
      }
    }
  }

  const send = (bearer: string | null) =>
    fetch(cloudUrl(path), {
      method: options.method,
      body: options.body,
      signal: options.signal,
      cache: options.cache,
      headers: bearer !== null ? { ...headers, Authorization: "Bearer " + bearer } : headers,
    });

  let response = await send(token);
  if (withToken && response.status === 401) {
    const renewed = await renewAccessToken(token, captured);
    if (renewed !== null) {
      assertAuthSession(captured);
      token = renewed;
      response = await send(token);
    }
    if (response.status === 401 && getAccessToken() === token) forceSignOut(captured);
  }
  if (response.status < 200 || response.status > 299) throw await apiErrorFromResponse(response);
  let result: unknown;
  if (response.status === 204) result = undefined;
  else result = await response.json();
  if (withToken) assertAuthSession(captured);
  return result as T;
}

// ---------------------------------------------------------------------------------------------
// Opening the account's local workspace.

/** The one-time question about the data of an older single-user installation on this computer. */
function askLegacyImport(phone: string): Promise<boolean> {
  return emitConfirm({
    title: "归属这台电脑上的旧项目",
    message: "旧项目和素材可以一次性归入当前账号（尾号 " + phone.slice(-4) + "）。请确认这些项目属于该账号。",
    confirmText: "归入当前账号",
    cancelText: "创建独立工作区",
    danger: false,
  });
}

interface OpenAnswer {
  session_id?: string | null;
  offer_import?: boolean;
}

function asWorkspaceError(failure: unknown): ApiError {
  if (failure instanceof ApiError) return failure;
  if (failure !== null && typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string" && message !== "") return new ApiError(0, message);
  }
  if (typeof failure === "string" && failure !== "") return new ApiError(0, failure);
  return new ApiError(0, WORKSPACE_UNAVAILABLE);
}

/**
 * Opens the workspace of account `userId` under the current login; resolves when it is the current
 * workspace. Asks once about older data of this computer when the native core offers them.
 */
export function openLocalWorkspace(userId: string, phone: string): Promise<void> {
  if (!isInsideApp()) return Promise.resolve();
  const captured = getAuthSessionId();
  if (getWorkspaceSessionId() !== undefined && currentWorkspace?.userId === userId) return Promise.resolve();
  if (pendingOpen && pendingOpen.authSession === captured && pendingOpen.userId === userId) return pendingOpen.promise;
  closeCurrentWorkspace();

  const openCall = async (choice?: boolean): Promise<OpenAnswer> => {
    assertAuthSession(captured);
    let token = getAccessToken();
    if (getRefreshToken() !== null && (token === null || isTokenExpiring(token))) {
      token = await renewAccessToken(token, captured);
    }
    assertAuthSession(captured);
    if (!token) throw new ApiError(401, SESSION_OVER, "invalid_token");
    const args: Record<string, unknown> = { expectedUserId: userId, token };
    if (choice !== undefined) args.importLegacy = choice;
    return (await invoke<OpenAnswer>("open_workspace", args)) ?? {};
  };

  const record: PendingOpen = { authSession: captured, userId, promise: Promise.resolve() };
  record.promise = (async () => {
    try {
      let answer = await openCall();
      if (answer.offer_import === true) {
        assertAuthSession(captured);
        const choice = await askLegacyImport(phone);
        answer = await openCall(choice);
      }
      const id = answer.session_id;
      if (typeof id !== "string" || id === "") throw new ApiError(0, WORKSPACE_UNAVAILABLE);
      if (getAuthSessionId() !== captured || (pendingOpen !== undefined && pendingOpen !== record)) {
        closeWorkspaceSession(id);
        throw cancelled();
      }
      currentWorkspace = { authSession: captured, userId, id };
      // Text a page of this account left unwritten (a reload, a closed window) is written before any page reads.
      await replayOwedWrites(userId, id);
    } catch (failure) {
      assertAuthSession(captured);
      throw asWorkspaceError(failure);
    } finally {
      if (pendingOpen === record) pendingOpen = undefined;
    }
  })();
  pendingOpen = record;
  return record.promise;
}

/** Forgets the module state, as a full page load does (tests only). */
export function resetClientForTests(): void {
  authCounter = 0;
  currentWorkspace = undefined;
  pendingOpen = undefined;
  pendingRenewal = undefined;
}
