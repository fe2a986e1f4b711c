// The route guards of the pages, rendered with the real router, layout and sign-in state: a
// signed-out visitor of a protected page ends on "/login", a signed-in user without a project id on
// the page the project pages name. The cloud service is played by a fake fetch that answers
// /auth/me; outside the application window no workspace is opened.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { resetClientForTests, setNavigatorForTests } from "../lib/api.ts";
import { AppRoutes } from "./routes.tsx";
import { ROUTES, routeTitle } from "./route-table.ts";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const USER = { id: "0b8f6c2e-4d1a-4f3e-9c5b-2a7d8e1f0c3b", phone: "13800000000", nickname: "小鹿" };

/** A JWT that expires in an hour (the page never checks the signature). */
function jwt(): string {
  const encode = (value: unknown) => btoa(JSON.stringify(value)).replace(/=+$/, "");
  return `${encode({ alg: "HS256" })}.${encode({ sub: USER.id, exp: Date.now() / 1000 + 3600 })}.sig`;
}

const fetchFake = vi.fn(async (input: RequestInfo | URL) => {
  const url = String(input);
  if (url.endsWith("/auth/me")) {
    return new Response(JSON.stringify(USER), { status: 200, headers: { "Content-Type": "application/json" } });
  }
  // Inside the headless host (signed in): the workspace opens, and the image project of the
  // project page is not there, so that page shows its heading over the error card.
  if (url.endsWith("/invoke/open_workspace")) {
    return new Response(JSON.stringify({ session_id: "ws-1", offer_import: false }), { status: 200 });
  }
  if (url.endsWith("/invoke/get_image_project")) {
    return new Response(JSON.stringify({ message: "图片项目不存在", code: "not_found" }), { status: 422 });
  }
  return new Response(JSON.stringify({ message: "no route " + url }), { status: 404 });
});

let container: HTMLElement;
let root: Root;
let router: ReturnType<typeof createMemoryRouter>;

beforeEach(() => {
  localStorage.clear();
  resetClientForTests();
  setNavigatorForTests(() => {});
  fetchFake.mockClear();
  vi.stubGlobal("fetch", fetchFake);
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  vi.unstubAllGlobals();
  delete window.__DRAWLARK_HOST__;
});

function signIn(): void {
  window.__DRAWLARK_HOST__ = Object.freeze({ kind: "headless", cloudApiBase: "http://127.0.0.1:9/api/v1", mediaBase: "/vexa-asset/", videoBase: "" });
  localStorage.setItem("vexa_access_token", jwt());
  localStorage.setItem("vexa_refresh_token", "refresh");
}

/** Opens `entry` and waits until the location and the page have settled. */
async function visit(entry: string): Promise<void> {
  router = createMemoryRouter([{ path: "*", element: <AppRoutes /> }], { initialEntries: [entry] });
  await act(async () => root.render(<RouterProvider router={router} />));
  await vi.waitFor(() => expect(container.querySelector(".page-loader")).toBeNull());
}

const location = () => router.state.location.pathname + router.state.location.search;
const heading = () => container.querySelector("main h1")?.textContent;

const PROTECTED = ["/projects", "/projects/workspace", "/projects/image-creation", "/projects/video-replacement", "/styles", "/characters"];

describe("signed out", () => {
  it.each([...PROTECTED, "/projects/workspace?id=p-1", "/projects/image-creation?id=p-1", "/styles/"])(
    "%s goes to the sign-in page",
    async (entry) => {
      await visit(entry);
      expect(location()).toBe("/login");
      expect(heading()).toBe("欢迎回来");
      expect(fetchFake).not.toHaveBeenCalled();
    },
  );

  it.each(["/", "/login", "/register", "/forgot-password"])("%s stays where it is", async (entry) => {
    await visit(entry);
    expect(location()).toBe(entry);
  });

  it("every route that is not open to all is guarded", () => {
    const open = ["/", "/login", "/register", "/forgot-password"];
    expect(ROUTES.map((route) => route.path).filter((path) => !open.includes(path))).toEqual(PROTECTED);
  });
});

describe("signed in", () => {
  it.each([
    ["/projects/workspace", "/projects"],
    ["/projects/image-creation", "/projects?tab=image"],
    ["/projects/workspace?tab=x", "/projects"],
    // Without a legacy draft to adopt there is no project to open.
    ["/projects/video-replacement", "/projects?tab=replacement"],
  ])("%s without a project id goes to %s", async (entry, target) => {
    signIn();
    await visit(entry);
    await vi.waitFor(() => expect(location()).toBe(target));
  });

  it.each([
    ["/projects/workspace?id=p-1", "/projects/workspace"],
    ["/projects/image-creation?id=p-1", "/projects/image-creation"],
    ["/projects/video-replacement?id=p-1", "/projects/video-replacement"],
    ["/styles", "/styles"],
    ["/characters", "/characters"],
  ])("%s shows its page", async (entry, route) => {
    signIn();
    await visit(entry);
    expect(location()).toBe(entry);
    expect(heading()).toBe(routeTitle(route));
  });
});
