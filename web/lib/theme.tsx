// The colour theme: the rule that picks dark or light for a path, the provider with its toggle, and
// EntryDarkMode, which applies the rule again after every change of the path.
import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { useLocation } from "react-router";

import { writeKey } from "./storage.ts";

export type Theme = "dark" | "light";

export const THEME_KEY = "vexa_theme";

/** The paths that are always dark and show no header. */
export const ENTRY_PATHS: ReadonlySet<string> = new Set(["/", "/login", "/register"]);

export function isEntryPath(path: string): boolean {
  return ENTRY_PATHS.has(path);
}

function storedPreference(): string | null {
  return localStorage.getItem(THEME_KEY);
}

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

/**
 * The theme of the page at `path`: dark on an entry path; otherwise the stored preference, or the
 * system's when nothing is stored; light when the preference cannot be read.
 */
export function themeForPath(path: string, readPreference = storedPreference, prefersDark = systemPrefersDark): Theme {
  if (isEntryPath(path)) return "dark";
  try {
    const stored = readPreference();
    if (stored === null || stored === "") return prefersDark() ? "dark" : "light";
    return stored === "dark" ? "dark" : "light";
  } catch {
    return "light";
  }
}

function applyTheme(theme: Theme): void {
  document.documentElement.classList.toggle("dark", theme === "dark");
}

/** Applies the theme rule to the root element for the path `path`. */
export function applyThemeRule(path: string): void {
  applyTheme(themeForPath(path));
}

// Before the first render: the page starts in its theme, without a light flash.
if (typeof document !== "undefined") {
  try {
    applyThemeRule(window.location.pathname);
  } catch {
    // leave the class as it is
  }
}

interface ThemeValue {
  theme: Theme;
  toggle(): void;
  setTheme(theme: Theme): void;
}

const ThemeContext = createContext<ThemeValue | null>(null);

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [theme, setThemeState] = useState<Theme>(() => (document.documentElement.classList.contains("dark") ? "dark" : "light"));
  const setTheme = useCallback((next: Theme) => {
    setThemeState(next);
    applyTheme(next);
    writeKey(THEME_KEY, next); // where it cannot be stored, the choice holds for this page only
  }, []);
  const toggle = useCallback(() => setTheme(theme === "dark" ? "light" : "dark"), [theme, setTheme]);
  const value = useMemo(() => ({ theme, toggle, setTheme }), [theme, toggle, setTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeValue {
  const value = useContext(ThemeContext);
  if (!value) throw new Error("useTheme 必须在 ThemeProvider 内使用");
  return value;
}

/** Applies the theme rule after every change of the path, before the page is painted. */
export function EntryDarkMode() {
  const { pathname } = useLocation();
  useLayoutEffect(() => {
    applyThemeRule(pathname);
  }, [pathname]);
  return null;
}
