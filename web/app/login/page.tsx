import { useState, type FormEvent } from "react";
import { Link } from "react-router";

import { AuthShell, LEAVE_DELAY_MS, PhoneInput, useDelayedNavigate } from "../../components/AuthCard.tsx";
import { showFailure } from "../../lib/api.ts";
import { useAuth } from "../../lib/auth.tsx";

export default function LoginPage() {
  const { login } = useAuth();
  const navigateLater = useDelayedNavigate();
  const [phone, setPhone] = useState("");
  const [password, setPassword] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [leaving, setLeaving] = useState(false);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setSubmitting(true);
    try {
      await login(phone, password);
      setSubmitting(false);
      setLeaving(true);
      navigateLater("/", LEAVE_DELAY_MS);
    } catch (failure) {
      showFailure(failure, "登录失败，请重试");
      setSubmitting(false);
    }
  };

  return (
    <AuthShell
      title="欢迎回来"
      description="登录你的 Drawlark"
      leaving={leaving}
      footer={
        <>
          还没有账号？<Link to="/register">立即注册</Link>
        </>
      }
    >
      <form className="auth-form" onSubmit={submit}>
        <label className="field">
          <span className="field-label">手机号</span>
          <PhoneInput phone={phone} setPhone={setPhone} />
        </label>
        <label className="field">
          <span className="field-label">密码</span>
          <input type="password" name="password" placeholder="请输入密码" required value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <div className="field-aside">
          <Link to="/forgot-password">忘记密码？</Link>
        </div>
        <button type="submit" className="btn btn-primary btn-block" disabled={submitting}>
          {submitting ? "登录中…" : "登录"}
        </button>
      </form>
    </AuthShell>
  );
}
