// The one way from the page to the native core. Two hosts can serve the page:
// - the window host (kind "window"): messages go out through the web view's script message handler
//   "drawlark" and come back through window.__drawlarkSettle / window.__drawlarkEmit;
// - the headless host (kind "headless"): commands are POST /invoke/<command>, events arrive as
//   server-sent events from /events.
// Both serve "/host-config.js", which sets window.__DRAWLARK_HOST__ before this module runs. Without
// it the page runs outside the app: no command reaches a native core.

export type HostKind = "window" | "headless";

export interface HostConfig {
  readonly kind: HostKind;
  readonly cloudApiBase: string;
  readonly mediaBase: string;
  readonly videoBase: string;
}

/** The error value of a failed command. */
export interface AppError {
  message: string;
  code: string;
}

/** What a listener receives: the event's name and its JSON payload. */
export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

type Settle = (id: number, ok: boolean, payload: unknown) => void;
type Emit = (name: string, payload: unknown) => void;

declare global {
  interface Window {
    __DRAWLARK_HOST__?: HostConfig;
    readonly __drawlarkSettle?: Settle;
    readonly __drawlarkEmit?: Emit;
    webkit?: { messageHandlers?: Record<string, { postMessage(message: string): void } | undefined> };
  }
}

const OUTSIDE_APP = "Drawlark host is not available";

/** The framework built-ins a page may call; every other name is refused without asking the host. */
const FORWARDED_BUILTINS = new Set(["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]);

function notAllowed(name: string): string {
  return "Command " + name + " not allowed by ACL";
}

function hostConfig(): HostConfig | undefined {
  return typeof window === "undefined" ? undefined : window.__DRAWLARK_HOST__;
}

function asText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

/** True when a host served this page (window.__DRAWLARK_HOST__ exists). */
export function isInsideApp(): boolean {
  return hostConfig() !== undefined;
}

// ---------------------------------------------------------------------------------------------
// Window host: requests by id, answered in any order.

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

const pending = new Map<number, Pending>();
let nextRequestId = 1;

function postToWindowHost(message: Record<string, unknown>): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.drawlark;
  if (!handler) return Promise.reject("Drawlark message handler is not available");
  const id = nextRequestId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      handler.postMessage(JSON.stringify({ id, ...message }));
    } catch (error) {
      pending.delete(id);
      reject(asText(error));
    }
  });
}

const settle: Settle = (id, ok, payload) => {
  const request = pending.get(id);
  if (!request) return; // unknown or already settled
  pending.delete(id);
  if (ok) request.resolve(payload);
  else request.reject(payload);
};

// ---------------------------------------------------------------------------------------------
// Headless host.

async function invokeHeadless(cmd: string, args: Record<string, unknown> | undefined, keepalive = false): Promise<unknown> {
  let response: Response;
  let body: string;
  try {
    response = await fetch("/invoke/" + encodeURIComponent(cmd), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args ?? {}),
      credentials: "same-origin",
      keepalive,
    });
    // A raw answer (a picture, say) comes as the body itself; the window host hands the same
    // bytes over as a Uint8Array.
    if (response.status === 200 && response.headers.get("Content-Type") === "application/octet-stream") {
      return new Uint8Array(await response.arrayBuffer());
    }
    body = await response.text();
  } catch (error) {
    throw asText(error);
  }
  if (response.status === 200) {
    try {
      return JSON.parse(body);
    } catch {
      throw "invalid answer to " + cmd;
    }
  }
  if (response.status === 422) {
    let error: unknown;
    try {
      error = JSON.parse(body);
    } catch {
      throw body;
    }
    if (error !== null && typeof error === "object" && typeof (error as AppError).message === "string") throw error;
    throw body;
  }
  throw body;
}

// ---------------------------------------------------------------------------------------------
// Events: one registry for both hosts.

const listeners = new Map<string, Map<number, EventHandler>>();
let nextListenerId = 1;

function dispatch(name: string, payload: unknown): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  for (const handler of [...handlers.values()]) {
    try {
      handler({ event: name, payload });
    } catch (error) {
      console.error(error);
    }
  }
}

const emit: Emit = (name, payload) => dispatch(name, payload);

// The headless host's event stream: opened with the first listener, closed with the last.
let eventSource: EventSource | undefined;
let eventSourceReady: Promise<void> | undefined;
const streamedNames = new Set<string>();
// Whether this page shows the host's dialogs; the stream asks the host for them when it connects.
let showsDialogs = false;
let streamShowsDialogs = false;

function openEventStream(): Promise<void> {
  if (eventSource && eventSourceReady) return eventSourceReady;
  const source = new EventSource(showsDialogs ? "/events?dialogs=1" : "/events");
  streamShowsDialogs = showsDialogs;
  eventSource = source;
  streamedNames.clear();
  // A listener counts as registered once the stream is open (or has failed and is retrying), so
  // events the core sends right after listen() resolves are not lost.
  eventSourceReady = new Promise((resolve) => {
    const done = () => {
      source.removeEventListener("open", done);
      source.removeEventListener("error", done);
      resolve();
    };
    source.addEventListener("open", done);
    source.addEventListener("error", done);
  });
  return eventSourceReady;
}

function streamEvent(name: string): void {
  if (!eventSource || streamedNames.has(name)) return;
  streamedNames.add(name);
  eventSource.addEventListener(name, (message) => {
    const data = (message as MessageEvent<string>).data;
    let payload: unknown = data;
    try {
      payload = JSON.parse(data);
    } catch {
      // not JSON: hand the text over as it came
    }
    dispatch(name, payload);
  });
}

function closeEventStreamIfIdle(): void {
  if (listeners.size > 0 || !eventSource) return;
  eventSource.close();
  eventSource = undefined;
  eventSourceReady = undefined;
  streamedNames.clear();
}

async function addListener(event: string, handler: EventHandler): Promise<number> {
  const config = hostConfig();
  if (!config) throw OUTSIDE_APP;
  if (typeof event !== "string" || event === "") throw "invalid event name";
  if (typeof handler !== "function") throw "invalid event handler";
  const id = nextListenerId++;
  let handlers = listeners.get(event);
  if (!handlers) listeners.set(event, (handlers = new Map()));
  handlers.set(id, handler);
  if (config.kind === "headless") {
    const ready = openEventStream();
    streamEvent(event);
    await ready;
  }
  return id;
}

function removeListener(event: string, id: number): void {
  const handlers = listeners.get(event);
  if (!handlers) return;
  handlers.delete(id);
  if (handlers.size === 0) listeners.delete(event);
  closeEventStreamIfIdle();
}

// ---------------------------------------------------------------------------------------------
// The page's interface.

export interface InvokeOptions {
  /**
   * The page is going away (hidden, closed or reloaded): the request must outlive it. The headless
   * host gets a keepalive request; the window host's channel outlives the page as it is. The answer
   * arrives only if the page is still there.
   */
  outlivePage?: boolean;
}

/**
 * Runs a native command. Resolves with its JSON result; rejects with the AppError {message, code}
 * of a failed command, or with a text when the host refuses the call itself (unknown command,
 * invalid arguments, not allowed) or cannot be reached.
 */
export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>, options: InvokeOptions = {}): Promise<T> {
  const config = hostConfig();
  if (!config) return Promise.reject(OUTSIDE_APP);
  if (config.kind === "headless") return invokeHeadless(cmd, args, options.outlivePage === true) as Promise<T>;
  return postToWindowHost({ cmd, args: args ?? {} }) as Promise<T>;
}

/**
 * The URL of a stored medium ("<session>_<storage key>" or "<session>_<clip id>_<file>"): videos
 * through the host's video address when it has one, everything else through the media address.
 * Null outside the app.
 */
export function mediaUrl(name: string): string | null {
  const config = hostConfig();
  if (!config) return null;
  const base = name.endsWith(".mp4") && config.videoBase !== "" ? config.videoBase : config.mediaBase;
  return base + encodeURIComponent(name);
}

/** Calls `handler` for every native event `event`; resolves with the function that stops it. */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const id = await addListener(event, handler as EventHandler);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    removeListener(event, id);
  };
}

/** Stops the listener `id` of `event` (the id that "plugin:event|listen" answered). */
export function unlisten(event: string, id: number): void {
  removeListener(event, id);
}

/** The event that carries a dialog of the headless host to the page that shows it. */
const HOST_DIALOG_EVENT = "host-dialog";

/**
 * Shows the headless host's dialogs in this page: the event stream asks for them, and `handler`
 * gets each dialog. The window host shows its own dialogs; there this does nothing. Pages reach it
 * as the built-in "plugin:host-dialogs|show" with `handler`.
 */
async function showHostDialogs(handler: EventHandler): Promise<void> {
  const config = hostConfig();
  if (!config || config.kind !== "headless") return;
  showsDialogs = true;
  if (eventSource && !streamShowsDialogs) {
    // Opened before the page asked: open it again, asking, with the same events.
    const names = [...streamedNames];
    eventSource.close();
    eventSource = undefined;
    eventSourceReady = undefined;
    void openEventStream();
    for (const name of names) streamEvent(name);
  }
  await addListener(HOST_DIALOG_EVENT, handler);
}

/**
 * The framework's own commands that pages may call: listening to events (handled here), the
 * update check, download and install, and the process restart (handled by the window host).
 */
export function invokeBuiltin<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  if (name === "plugin:event|listen") {
    return addListener(args.event as string, args.handler as EventHandler) as Promise<T>;
  }
  if (name === "plugin:host-dialogs|show") {
    return showHostDialogs(args.handler as EventHandler) as Promise<T>;
  }
  if (name === "plugin:event|unlisten") {
    if (typeof args.event !== "string" || typeof args.eventId !== "number") {
      return Promise.reject("invalid arguments for " + name);
    }
    removeListener(args.event, args.eventId);
    return Promise.resolve(null as T);
  }
  if (!FORWARDED_BUILTINS.has(name)) return Promise.reject(notAllowed(name));
  const config = hostConfig();
  if (!config) return Promise.reject(OUTSIDE_APP);
  if (config.kind !== "window") return Promise.reject(notAllowed(name));
  return postToWindowHost({ builtin: name, args }) as Promise<T>;
}

// The native side answers through these two globals; a page script cannot replace them.
function defineGlobal(name: "__drawlarkSettle" | "__drawlarkEmit", value: Settle | Emit): void {
  if (typeof window === "undefined" || Object.getOwnPropertyDescriptor(window, name)) return;
  Object.defineProperty(window, name, { value, enumerable: false, writable: false, configurable: false });
}

defineGlobal("__drawlarkSettle", settle);
defineGlobal("__drawlarkEmit", emit);
