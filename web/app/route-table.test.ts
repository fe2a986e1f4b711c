import { describe, expect, it } from "vitest";

import { routeForPath } from "./route-table.ts";

describe("the route of a location path", () => {
  it.each([
    ["/", "/"],
    ["/index.html", "/"],
    ["/login", "/login"],
    ["/login/", "/login"],
    ["/login.html", "/login"],
    ["/projects", "/projects"],
    ["/projects.html", "/projects"],
    ["/projects/workspace", "/projects/workspace"],
    ["/projects/workspace.html", "/projects/workspace"],
    ["/projects/image-creation/", "/projects/image-creation"],
    ["/characters", "/characters"],
    ["/nowhere", undefined],
    ["/Login", undefined],
    ["/projects/workspace/extra", undefined],
    ["/404.html", undefined],
    ["/_not-found.html", undefined],
  ])("%s → %s", (pathname, route) => {
    expect(routeForPath(pathname)?.path).toBe(route);
  });
});
