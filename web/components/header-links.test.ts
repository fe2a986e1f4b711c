// Which header link marks the current page, and the user menu's name.
import { describe, expect, it } from "vitest";

import { HEADER_LINKS, isCurrentLink } from "./Header.tsx";
import { displayName } from "./UserMenu.tsx";

describe("current header link", () => {
  it.each([
    ["/projects", ["项目"]],
    ["/projects/workspace", ["项目"]],
    ["/projects/image-creation", ["项目"]],
    ["/projects/video-replacement", ["项目"]],
    ["/characters", ["角色库"]],
    ["/styles", ["画风库"]],
    ["/styles/x", []],
    ["/forgot-password", []],
  ])("on %s the current links are %j", (pathname, labels) => {
    expect(HEADER_LINKS.filter((link) => isCurrentLink(link.path, pathname)).map((link) => link.label)).toEqual(labels);
  });

  it.each([
    [{ nickname: "小鹿", phone: "13800000000" }, "小鹿"],
    [{ nickname: null, phone: "13800000000" }, "13800000000"],
    [{ nickname: "", phone: "13900000000" }, "13900000000"],
  ])("the menu of %j shows %s", (user, name) => {
    expect(displayName(user)).toBe(name);
  });
});
