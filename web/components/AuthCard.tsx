// The page group of the sign-in, registration and password-reset pages: the stage backdrop, the
// centred card, the code-request button and the leaving transition.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useNavigate } from "react-router";

import { cloudFetch, MAX_PASSWORD_BYTES, showFailure, utf8Length } from "../lib/api.ts";
import { emitToast } from "../lib/toast.ts";
import { StageBackdrop } from "./StageBackdrop.tsx";

/** Navigation follows this long after a successful sign-in or registration. */
export const LEAVE_DELAY_MS = 650;

export function AuthShell({
  title,
  description,
  footer,
  leaving = false,
  children,
}: {
  title: string;
  description?: string;
  footer: ReactNode;
  leaving?: boolean;
  children: ReactNode;
}) {
  return (
    <div className="auth-page">
      <StageBackdrop />
      <div className="auth-column">
        <section className={leaving ? "auth-card auth-card-leaving" : "auth-card"}>
          <header className="auth-card-header">
            <h1 className="auth-card-title">{title}</h1>
            {description && <p className="auth-card-description">{description}</p>}
          </header>
          <div className="auth-card-content">
            {children}
            <p className="auth-card-footer">{footer}</p>
          </div>
        </section>
      </div>
      {leaving && <div className="auth-leaving-veil" aria-hidden="true" />}
    </div>
  );
}

/**
 * Navigates to a path after a delay, as the pages do once the leaving transition has played; a
 * navigation still pending when the page goes away is dropped.
 */
export function useDelayedNavigate(): (to: string, delayMs: number) => void {
  const navigate = useNavigate();
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  return useCallback(
    (to: string, delayMs: number) => {
      timer.current = setTimeout(() => navigate(to), delayMs);
    },
    [navigate],
  );
}

export const PASSWORD_TOO_LONG = "密码不能超过 72 个 UTF-8 字节";

/** True for a password longer than the service accepts. */
export function passwordTooLong(password: string): boolean {
  return utf8Length(password) > MAX_PASSWORD_BYTES;
}

export type SmsScene = "register" | "reset_password";

export const CODE_COUNTDOWN_SECONDS = 60;

export function codeButtonLabel(countdown: number, sending: boolean): string {
  if (countdown > 0) return `${countdown}s 后重发`;
  if (sending) return "发送中…";
  return "获取验证码";
}

/** The code-request button's state and action; the info line belongs to the page. */
export function useCodeRequest(scene: SmsScene, setInfo: (info: string | null) => void) {
  const [sending, setSending] = useState(false);
  const [countdown, setCountdown] = useState(0);
  const timer = useRef<ReturnType<typeof setInterval> | undefined>(undefined);

  useEffect(() => () => clearInterval(timer.current), []);

  const request = async (phone: string) => {
    setInfo(null);
    if (phone.length < 11) {
      emitToast({ type: "error", message: "请输入有效的手机号" });
      return;
    }
    setSending(true);
    try {
      const answer = await cloudFetch<{ valid_minutes?: unknown } | undefined>("/auth/sms/send", {
        method: "POST",
        body: JSON.stringify({ phone, scene }),
      });
      const minutes = typeof answer?.valid_minutes === "number" ? answer.valid_minutes : 5;
      setInfo(`验证码已发送，${minutes} 分钟内有效`);
      setCountdown(CODE_COUNTDOWN_SECONDS);
      clearInterval(timer.current);
      timer.current = setInterval(() => {
        setCountdown((value) => {
          if (value <= 1) {
            clearInterval(timer.current);
            timer.current = undefined;
            return 0;
          }
          return value - 1;
        });
      }, 1000);
    } catch (failure) {
      showFailure(failure, "发送失败");
    } finally {
      setSending(false);
    }
  };

  return { sending, countdown, label: codeButtonLabel(countdown, sending), disabled: sending || countdown > 0, request };
}

/** The phone field with its code-request button, and the code field, of registration and reset. */
/** The phone number field of every sign-in form. */
export function PhoneInput({ phone, setPhone }: { phone: string; setPhone: (phone: string) => void }) {
  return (
    <input type="tel" inputMode="tel" name="phone" placeholder="请输入手机号" required value={phone} onChange={(e) => setPhone(e.target.value)} />
  );
}

export function PhoneCodeFields({
  phone,
  setPhone,
  code,
  setCode,
  codeRequest,
}: {
  phone: string;
  setPhone: (phone: string) => void;
  code: string;
  setCode: (code: string) => void;
  codeRequest: ReturnType<typeof useCodeRequest>;
}) {
  return (
    <>
      <label className="field">
        <span className="field-label">手机号</span>
        <span className="field-row">
          <PhoneInput phone={phone} setPhone={setPhone} />
          <button
            type="button"
            className="btn btn-outline code-button"
            disabled={codeRequest.disabled}
            onClick={() => void codeRequest.request(phone)}
          >
            {codeRequest.label}
          </button>
        </span>
      </label>
      <label className="field">
        <span className="field-label">验证码</span>
        <input type="text" inputMode="numeric" name="code" placeholder="6 位验证码" required value={code} onChange={(e) => setCode(e.target.value)} />
      </label>
    </>
  );
}
