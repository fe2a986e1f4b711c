// The unit tests' stand-in for the hosts around a library page: the real router, layout, sign-in
// state and command client, with fetch as the boundary. Commands are answered by the test's
// handlers in the headless host's wire form (POST /invoke/<name>: 200 the result, 422 the error).
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createMemoryRouter, RouterProvider } from "react-router";
import { expect, vi } from "vitest";

import { resetClientForTests, setNavigatorForTests } from "../lib/api.ts";
import { resetOwedWritesForTests } from "../lib/owed-writes.ts";
import { dismissToast, getSnapshot, resolveConfirm } from "../lib/toast.ts";
import { AppRoutes } from "./routes.tsx";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export const CLOUD = "http://127.0.0.1:9/api/v1";
export const USER = { id: "0b8f6c2e-4d1a-4f3e-9c5b-2a7d8e1f0c3b", phone: "13800000000", nickname: "小鹿" };

/** Thrown by a handler: the command fails with this AppError. */
export class Refusal {
  constructor(
    readonly message: string,
    readonly code = "error",
  ) {}
}

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

function jwt(): string {
  const encode = (value: unknown) => btoa(JSON.stringify(value)).replace(/=+$/, "");
  return `${encode({ alg: "HS256" })}.${encode({ sub: USER.id, exp: Date.now() / 1000 + 3600 })}.sig`;
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

/** A promise with its settling functions, for answers a test holds back and gives later. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

export class LibraryHarness {
  handlers: Record<string, Handler> = {};
  calls: Call[] = [];
  cloudCalls: string[] = [];
  voices: unknown[] = [];
  container!: HTMLElement;
  private root!: Root;
  private firstToast = 0;

  private fetch = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input);
    if (url.startsWith(CLOUD)) {
      const path = url.slice(CLOUD.length);
      this.cloudCalls.push(path);
      if (path === "/auth/me") return json(200, USER);
      if (path === "/voices") return json(200, this.voices);
      return json(404, { message: "no route " + path });
    }
    const name = decodeURIComponent(url.replace(/^.*\/invoke\//, ""));
    const args = typeof init?.body === "string" ? (JSON.parse(init.body) as Record<string, unknown>) : {};
    if (name === "open_workspace") return json(200, { session_id: "ws-1", offer_import: false });
    if (name === "close_workspace") return json(200, null);
    const { workspaceSession: _session, ...rest } = args;
    this.calls.push({ name, args: rest });
    const handler = this.handlers[name];
    if (!handler) return json(422, { message: "no handler " + name, code: "error" });
    try {
      const result = await handler(rest);
      return json(200, result ?? null);
    } catch (failure) {
      if (failure instanceof Refusal) return json(422, { message: failure.message, code: failure.code });
      throw failure;
    }
  });

  setUp(): void {
    this.firstToast = Math.max(0, ...getSnapshot().toasts.map((toast) => toast.id)) + 1;
    for (const toast of getSnapshot().toasts) dismissToast(toast.id);
    localStorage.clear();
    resetClientForTests();
    resetOwedWritesForTests();
    setNavigatorForTests(() => {});
    vi.stubGlobal("fetch", this.fetch);
    window.__DRAWLARK_HOST__ = Object.freeze({ kind: "headless", cloudApiBase: CLOUD, mediaBase: "/vexa-asset/", videoBase: "" });
    localStorage.setItem("vexa_access_token", jwt());
    localStorage.setItem("vexa_refresh_token", "refresh");
    localStorage.setItem("vexa_auth_session", "auth-1");
    this.container = document.createElement("div");
    document.body.append(this.container);
    this.root = createRoot(this.container);
  }

  async tearDown(): Promise<void> {
    resolveConfirm(false);
    await act(async () => this.root.unmount());
    this.container.remove();
    vi.useRealTimers();
    vi.unstubAllGlobals();
    delete window.__DRAWLARK_HOST__;
  }

  async open(path: string): Promise<void> {
    const router = createMemoryRouter([{ path: "*", element: <AppRoutes /> }], { initialEntries: [path] });
    await act(async () => this.root.render(<RouterProvider router={router} />));
    await this.until(() => this.container.querySelector(".page-loader") === null);
  }

  /** Lets every pending promise and zero-delay timer run. */
  async settle(): Promise<void> {
    for (let i = 0; i < 5; i++) await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
  }

  /** Settles until `check` holds (a bounded number of rounds, no clock involved). */
  async until(check: () => boolean): Promise<void> {
    for (let i = 0; i < 200; i++) {
      if (check()) return;
      await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    }
    expect(check(), "the page never reached the expected state").toBe(true);
  }

  named(name: string): Call[] {
    return this.calls.filter((call) => call.name === name);
  }

  toasts(type?: "success" | "error"): string[] {
    return getSnapshot()
      .toasts.filter((toast) => toast.id >= this.firstToast && (type === undefined || toast.type === type))
      .map((toast) => toast.message);
  }

  /** Every button whose text or accessible name is `label`. */
  buttons(label: string, within: ParentNode = this.container): HTMLButtonElement[] {
    return Array.from(within.querySelectorAll("button")).filter(
      (button) => button.textContent?.trim() === label || button.getAttribute("aria-label") === label,
    );
  }

  button(label: string, within: ParentNode = this.container): HTMLButtonElement {
    const found = this.buttons(label, within);
    expect(found.length, `one button "${label}"`).toBeGreaterThan(0);
    return found[0];
  }

  async click(element: HTMLElement): Promise<void> {
    await act(async () => element.click());
    await this.settle();
  }

  async answerConfirm(answer: boolean): Promise<void> {
    await this.until(() => getSnapshot().confirm !== null);
    await act(async () => resolveConfirm(answer));
    await this.settle();
  }

  /** Types into an input or text area as a user does (React sees the change). */
  async type(element: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void> {
    const prototype = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    const setter = Object.getOwnPropertyDescriptor(prototype, "value")?.set;
    await act(async () => {
      setter?.call(element, value);
      element.dispatchEvent(new Event("input", { bubbles: true }));
    });
  }

  card(selector: string): HTMLElement | null {
    return this.container.querySelector<HTMLElement>(selector);
  }
}
