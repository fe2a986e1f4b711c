// The sign-in state: checks a stored login when the front end starts, signs users in and out, opens
// the account's local workspace and offers the signed-in user to every page.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate, useSearchParams } from "react-router";

import {
  ApiError,
  clearLegacyByok,
  clearTokens,
  cloudFetch,
  getAccessToken,
  getRefreshToken,
  nonEmptyMessage,
  openLocalWorkspace,
  setTokens,
} from "./api.ts";
import { sameLogin } from "./current.ts";

export interface User {
  id: string;
  phone: string;
  nickname?: string | null;
}

export interface RegisterBody {
  phone: string;
  code: string;
  password: string;
  nickname: string | null;
  invitation_code: string | null;
}

interface SignInAnswer {
  access_token: string;
  refresh_token: string;
  user: User;
}

export interface AuthValue {
  user: User | null;
  loading: boolean;
  login(phone: string, password: string): Promise<User>;
  register(body: RegisterBody): Promise<User>;
  logout(): void;
  refreshUser(): Promise<void>;
}

const AuthContext = createContext<AuthValue | null>(null);

const CHECK_FAILED = "暂时无法验证登录，请检查网络后重试。";
const OPEN_FAILED = "暂时无法打开本地工作区，请重试。";

function hasStoredLogin(): boolean {
  return getAccessToken() !== null || getRefreshToken() !== null;
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const [user, setUser] = useState<User | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const { pathname } = useLocation();

  const refreshUser = useCallback(async (): Promise<void> => {
    const current = sameLogin();
    if (!hasStoredLogin()) {
      setUser(null);
      setError(null);
      setLoading(false);
      return;
    }
    try {
      const me = await cloudFetch<User>("/auth/me");
      if (!current()) return;
      await openLocalWorkspace(me.id, me.phone);
      if (current()) {
        setUser(me);
        setError(null);
      }
    } catch (failure) {
      if (hasStoredLogin()) {
        if (current()) setError(nonEmptyMessage(failure) ?? CHECK_FAILED);
      } else {
        setUser(null);
        setError(null);
      }
    } finally {
      if (current() || !hasStoredLogin()) setLoading(false);
    }
  }, []);

  const completeSignIn = useCallback(async (answer: SignInAnswer): Promise<User> => {
    setTokens(answer.access_token, answer.refresh_token);
    const current = sameLogin();
    setUser(null);
    setError(null);
    try {
      await openLocalWorkspace(answer.user.id, answer.user.phone);
    } catch (failure) {
      if (current()) {
        setLoading(false);
        setError(nonEmptyMessage(failure) ?? OPEN_FAILED);
      }
      throw failure;
    }
    if (!current()) throw new ApiError(0, "", "cancelled");
    setUser(answer.user);
    setLoading(false);
    return answer.user;
  }, []);

  const signIn = useCallback(
    async (path: string, body: unknown): Promise<User> => {
      const current = sameLogin();
      const answer = await cloudFetch<SignInAnswer>(path, { method: "POST", body: JSON.stringify(body) });
      if (!current()) throw new ApiError(0, "", "cancelled");
      return completeSignIn(answer);
    },
    [completeSignIn],
  );

  const login = useCallback((phone: string, password: string) => signIn("/auth/login", { phone, password }), [signIn]);
  const register = useCallback((body: RegisterBody) => signIn("/auth/register", body), [signIn]);

  const logout = useCallback(() => {
    clearTokens();
    setUser(null);
    setError(null);
    setLoading(false);
  }, []);

  // Once per mount: drop the obsolete keys, then check the stored login.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    clearLegacyByok();
    queueMicrotask(() => void refreshUser());
  }, [refreshUser]);

  const value = useMemo<AuthValue>(
    () => ({ user, loading, login, register, logout, refreshUser }),
    [user, loading, login, register, logout, refreshUser],
  );

  if (error !== null && user === null) {
    return (
      <AuthContext.Provider value={value}>
        <div className="auth-error" role="status">
          <p className="auth-error-text">{error}</p>
          <div className="auth-error-actions">
            <button
              type="button"
              className="btn btn-primary"
              disabled={loading}
              onClick={() => {
                setLoading(true);
                void refreshUser();
              }}
            >
              {loading ? "正在验证…" : "重试"}
            </button>
            <button
              type="button"
              className="btn btn-outline"
              onClick={() => {
                logout();
                window.location.assign("/login");
              }}
            >
              重新登录
            </button>
          </div>
        </div>
      </AuthContext.Provider>
    );
  }

  const key = pathname === "/login" || pathname === "/register" ? pathname : (user?.id ?? "signed-out");
  return (
    <AuthContext.Provider value={value}>
      <AuthKeyed key={key}>{children}</AuthKeyed>
    </AuthContext.Provider>
  );
}

function AuthKeyed({ children }: { children: ReactNode }) {
  return <>{children}</>;
}

export function useAuth(): AuthValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth 必须在 AuthProvider 内使用");
  return value;
}

/**
 * The route guard of the pages that need a signed-in user: once the sign-in state has loaded and
 * there is no user, replaces the route with "/login". True while the page may show its content.
 */
export function useRequireUser(): boolean {
  const { user, loading } = useAuth();
  const navigate = useNavigate();
  useEffect(() => {
    if (!loading && user === null) navigate("/login", { replace: true });
  }, [loading, user, navigate]);
  return !loading && user !== null;
}

/**
 * The route guard of a page that shows one project: a signed-out visitor goes to "/login" as with
 * `useRequireUser`, a signed-in user without an id parameter to `elsewhere`. The project id once
 * the page may show it, else null.
 */
export function useRequireProjectId(elsewhere: string): string | null {
  const ready = useRequireUser();
  const [params] = useSearchParams();
  const id = params.get("id");
  const navigate = useNavigate();
  useEffect(() => {
    if (ready && id === null) navigate(elsewhere, { replace: true });
  }, [ready, id, elsewhere, navigate]);
  return ready ? id : null;
}
