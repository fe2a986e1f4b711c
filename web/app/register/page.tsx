import { useState, type FormEvent } from "react";
import { Link } from "react-router";

import {
  AuthShell,
  LEAVE_DELAY_MS,
  PASSWORD_TOO_LONG,
  PhoneCodeFields,
  passwordTooLong,
  useCodeRequest,
  useDelayedNavigate,
} from "../../components/AuthCard.tsx";
import { showFailure } from "../../lib/api.ts";
import { useAuth } from "../../lib/auth.tsx";
import { emitToast } from "../../lib/toast.ts";

/** The invitation code as held and sent: trimmed and upper-cased. */
export function normalizeInvitationCode(text: string): string {
  return text.trim().toUpperCase();
}

export default function RegisterPage() {
  const { register } = useAuth();
  const navigateLater = useDelayedNavigate();
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [nickname, setNickname] = useState("");
  const [invitation, setInvitation] = useState("");
  const [info, setInfo] = useState<string | null>(null);
  const [submitting, setSubmitting] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const codeRequest = useCodeRequest("register", setInfo);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setInfo(null);
    if (passwordTooLong(password)) {
      emitToast({ type: "error", message: PASSWORD_TOO_LONG });
      return;
    }
    setSubmitting(true);
    try {
      await register({
        phone,
        code,
        password,
        nickname: nickname === "" ? null : nickname,
        // already trimmed and upper-cased as it was typed
        invitation_code: invitation === "" ? null : invitation,
      });
      setSubmitting(false);
      setLeaving(true);
      navigateLater("/", LEAVE_DELAY_MS);
    } catch (failure) {
      showFailure(failure, "注册失败，请重试");
      setSubmitting(false);
    }
  };

  return (
    <AuthShell
      title="创建账号"
      leaving={leaving}
      footer={
        <>
          已有账号？<Link to="/login">直接登录</Link>
        </>
      }
    >
      <form className="auth-form" onSubmit={submit}>
        <PhoneCodeFields phone={phone} setPhone={setPhone} code={code} setCode={setCode} codeRequest={codeRequest} />
        <label className="field">
          <span className="field-label">设置密码</span>
          <input type="password" name="password" placeholder="至少 6 位" required value={password} onChange={(e) => setPassword(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">昵称（可选）</span>
          <input type="text" name="nickname" placeholder="给自己起个名字" value={nickname} onChange={(e) => setNickname(e.target.value)} />
        </label>
        <label className="field">
          <span className="field-label">邀请码（可选）</span>
          <input
            type="text"
            name="invitation_code"
            placeholder="请输入销售提供的 8 位邀请码"
            maxLength={64}
            autoComplete="off"
            spellCheck={false}
            autoCapitalize="characters"
            value={invitation}
            onChange={(e) => setInvitation(normalizeInvitationCode(e.target.value))}
          />
          <span className="field-hint">如有销售提供的邀请码，可在此填写。</span>
        </label>
        {info && <p className="auth-info">{info}</p>}
        <button type="submit" className="btn btn-primary btn-block" disabled={submitting}>
          {submitting ? "注册中…" : "注册并开始"}
        </button>
      </form>
    </AuthShell>
  );
}
