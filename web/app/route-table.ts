// Every route of the front end and the page file the export writes for it. Pure data, shared by the
// router and the build's page export.

export interface RouteEntry {
  /** The route's path as the router matches it. */
  path: string;
  /** The exported HTML file, relative to the export folder. */
  file: string;
  /** The route's name as its heading shows it. */
  title: string;
}

export const ROUTES: readonly RouteEntry[] = [
  { path: "/", file: "index.html", title: "首页" },
  { path: "/login", file: "login.html", title: "登录" },
  { path: "/register", file: "register.html", title: "注册" },
  { path: "/forgot-password", file: "forgot-password.html", title: "找回密码" },
  { path: "/projects", file: "projects.html", title: "项目" },
  { path: "/projects/workspace", file: "projects/workspace.html", title: "项目工作台" },
  { path: "/projects/image-creation", file: "projects/image-creation.html", title: "图片创作" },
  { path: "/projects/video-replacement", file: "projects/video-replacement.html", title: "视频换人" },
  { path: "/styles", file: "styles.html", title: "画风库" },
  { path: "/characters", file: "characters.html", title: "角色库" },
];

/** The not-found page, written under both names. */
export const NOT_FOUND_FILES = ["404.html", "_not-found.html"] as const;
export const NOT_FOUND_TITLE = "页面不存在";

/**
 * The route a location path names: the route's own path, with or without a trailing "/", or the
 * path of its exported file ("/index.html", "/projects/workspace.html"), which is how a host that
 * loads a page by its file name shows it. Undefined for any other path.
 */
export function routeForPath(pathname: string): RouteEntry | undefined {
  const trimmed = pathname.length > 1 && pathname.endsWith("/") ? pathname.slice(0, -1) : pathname;
  return ROUTES.find((route) => route.path === trimmed || "/" + route.file === trimmed);
}

/** The heading of the route at `path`. */
export function routeTitle(path: string): string {
  const route = ROUTES.find((entry) => entry.path === path);
  if (!route) throw new Error(`no route ${path}`);
  return route.title;
}
