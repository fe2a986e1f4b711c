import { useState, type FormEvent } from "react";
import { Link } from "react-router";

import { AuthShell, PASSWORD_TOO_LONG, PhoneCodeFields, passwordTooLong, useCodeRequest, useDelayedNavigate } from "../../components/AuthCard.tsx";
import { cloudFetch, showFailure } from "../../lib/api.ts";
import { emitToast } from "../../lib/toast.ts";

/** The local checks of a new password, in order; the first failing one's message, or null. */
export function newPasswordProblem(password: string, confirmation: string): string | null {
  if (password.length < 6) return "密码至少 6 位";
  if (passwordTooLong(password)) return PASSWORD_TOO_LONG;
  if (password !== confirmation) return "两次输入的密码不一致";
  return null;
}

export default function ForgotPasswordPage() {
  const navigateLater = useDelayedNavigate();
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [info, setInfo] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const codeRequest = useCodeRequest("reset_password", setInfo);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setInfo(null);
    const problem = newPasswordProblem(password, confirmation);
    if (problem) {
      emitToast({ type: "error", message: problem });
      return;
    }
    setSubmitting(true);
    try {
      await cloudFetch("/auth/password/reset", {
        method: "POST",
        body: JSON.stringify({ phone, code, new_password: password }),
      });
      emitToast({ type: "success", message: "密码已重置，请重新登录" });
      navigateLater("/login", 700);
    } catch (failure) {
      showFailure(failure, "重置失败，请重试");
      setSubmitting(false);
    }
  };

  return (
    <AuthShell
      title="重置密码"
      description="验证手机号后设置新密码"
      footer={
        <>
          想起来了？<Link to="/login">直接登录</Link>
        </>
      }
    >
      <form className="auth-form" onSubmit={submit}>
        <PhoneCodeFields phone={phone} setPhone={setPhone} code={code} setCode={setCode} codeRequest={codeRequest} />
        <label className="field">
          <span className="field-label">新密码</span>
          <input
            type="password"
            name="new_password"
            placeholder="至少 6 位"
            required
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        <label className="field">
          <span className="field-label">确认新密码</span>
          <input
            type="password"
            name="confirm_password"
            placeholder="再次输入新密码"
            required
            value={confirmation}
            onChange={(e) => setConfirmation(e.target.value)}
          />
        </label>
        {info && <p className="auth-info">{info}</p>}
        <button type="submit" className="btn btn-primary btn-block" disabled={submitting}>
          {submitting ? "提交中…" : "重置密码"}
        </button>
      </form>
    </AuthShell>
  );
}
