import type { ComponentType } from "react";
import { Route, Routes } from "react-router";

import CharactersPage from "./characters/page.tsx";
import ForgotPasswordPage from "./forgot-password/page.tsx";
import RootLayout from "./layout.tsx";
import LoginPage from "./login/page.tsx";
import NotFoundPage from "./not-found.tsx";
import LandingPage from "./page.tsx";
import ImageCreationPage from "./projects/image-creation/page.tsx";
import ProjectsPage from "./projects/page.tsx";
import VideoReplacementPage from "./projects/video-replacement/page.tsx";
import WorkspacePage from "./projects/workspace/page.tsx";
import { ROUTES, routeForPath } from "./route-table.ts";
import RegisterPage from "./register/page.tsx";
import StylesPage from "./styles/page.tsx";

const PAGES: Record<string, ComponentType> = {
  "/": LandingPage,
  "/login": LoginPage,
  "/register": RegisterPage,
  "/forgot-password": ForgotPasswordPage,
  "/projects": ProjectsPage,
  "/projects/workspace": WorkspacePage,
  "/projects/image-creation": ImageCreationPage,
  "/projects/video-replacement": VideoReplacementPage,
  "/styles": StylesPage,
  "/characters": CharactersPage,
};

/**
 * A page opened by its file name ("/index.html", "/projects/workspace.html") shows its route's
 * path instead, so the router and the links see one form of every location.
 */
export function normalizeLocation(): void {
  const { pathname, search, hash } = window.location;
  const route = routeForPath(pathname);
  if (route && route.path !== pathname && pathname.endsWith(".html")) {
    window.history.replaceState(window.history.state, "", route.path + search + hash);
  }
}

export function AppRoutes() {
  return (
    <Routes>
      <Route element={<RootLayout />}>
        {ROUTES.map((route) => {
          const Page = PAGES[route.path];
          return <Route key={route.path} path={route.path} element={<Page />} />;
        })}
        <Route path="*" element={<NotFoundPage />} />
      </Route>
    </Routes>
  );
}
