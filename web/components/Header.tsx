// The header above every page except the entry paths: brand, navigation, user menu, theme toggle.
import { useState } from "react";
import { Link, useLocation } from "react-router";

import { useAuth } from "../lib/auth.tsx";
import { isEntryPath, useTheme } from "../lib/theme.tsx";
import "./header.css";
import { UserMenu } from "./UserMenu.tsx";

export const HEADER_LINKS = [
  { path: "/projects", label: "项目" },
  { path: "/characters", label: "角色库" },
  { path: "/styles", label: "画风库" },
] as const;

/** "项目" stands for every page under /projects; the other links for their own path only. */
export function isCurrentLink(linkPath: string, pathname: string): boolean {
  if (linkPath === "/projects") return pathname.startsWith("/projects");
  return pathname === linkPath;
}

function ThemeToggle() {
  const { theme, toggle } = useTheme();
  const dark = theme === "dark";
  return (
    <button
      type="button"
      className="header-icon-button"
      aria-label={dark ? "切换到浅色模式" : "切换到深色模式"}
      title={dark ? "浅色模式" : "深色模式"}
      onClick={toggle}
    >
      {dark ? (
        <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" aria-hidden="true">
          <circle cx="12" cy="12" r="4" />
          <path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4" />
        </svg>
      ) : (
        <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinejoin="round" aria-hidden="true">
          <path d="M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z" />
        </svg>
      )}
    </button>
  );
}

function NavLinks({ pathname, onChoose, className }: { pathname: string; onChoose?: () => void; className: string }) {
  return (
    <nav className={className} aria-label="主导航">
      {HEADER_LINKS.map((link) => {
        const current = isCurrentLink(link.path, pathname);
        return (
          <Link
            key={link.path}
            to={link.path}
            className={current ? "header-link header-link-current" : "header-link"}
            aria-current={current ? "page" : undefined}
            onClick={onChoose}
          >
            {link.label}
          </Link>
        );
      })}
    </nav>
  );
}

/** The header itself; nothing on an entry path. */
export function Nav() {
  const { pathname } = useLocation();
  const { user, loading, logout } = useAuth();
  const [panelOpen, setPanelOpen] = useState(false);
  if (isEntryPath(pathname)) return null;

  return (
    <header className="app-header site-header">
      <Link to="/" className="app-brand">
        <img src="/favicon.svg" width={24} height={24} alt="" aria-hidden="true" />
        <span>Drawlark</span>
      </Link>
      <div className="header-right">
        {loading ? null : user === null ? (
          <>
            <Link to="/login" className="header-link">
              登录
            </Link>
            <Link to="/register" className="header-link">
              注册
            </Link>
          </>
        ) : (
          <>
            <NavLinks pathname={pathname} className="header-links" />
            <UserMenu user={user} onLogout={logout} />
            <button
              type="button"
              className="header-icon-button header-menu-button"
              aria-label="菜单"
              aria-expanded={panelOpen}
              onClick={() => setPanelOpen((open) => !open)}
            >
              <svg
                viewBox="0 0 24 24"
                width="18"
                height="18"
                fill="none"
                stroke="currentColor"
                strokeWidth="1.8"
                strokeLinecap="round"
                aria-hidden="true"
              >
                <path d="M4 7h16M4 12h16M4 17h16" />
              </svg>
            </button>
          </>
        )}
        <ThemeToggle />
      </div>
      {user !== null && !loading && panelOpen && <NavLinks pathname={pathname} className="header-panel" onChoose={() => setPanelOpen(false)} />}
    </header>
  );
}
