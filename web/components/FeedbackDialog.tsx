// The feedback dialog of the user menu: a message and an optional contact, sent to the cloud
// service's /feedback. Mounted while open; its remembered body goes with it when it closes.
import { useEffect, useId, useRef, useState, type FormEvent } from "react";

import { cloudFetch } from "../lib/api.ts";
import { sameLogin } from "../lib/current.ts";
import { emitToast } from "../lib/toast.ts";
import {
  FeedbackBodies,
  MAX_FEEDBACK_CHARS,
  checkFeedbackForm,
  feedbackSentMessage,
  submitFeedback,
  type FeedbackAnswer,
} from "./feedback-request.ts";
import { PickerDialog } from "./PickerDialog.tsx";

export function FeedbackDialog({ onClose }: { onClose(): void }) {
  const [message, setMessage] = useState("");
  const [contact, setContact] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const inFlight = useRef(false);
  const bodies = useRef(new FeedbackBodies());
  const sameLoginAsOpened = useRef(sameLogin());
  const messageId = useId();
  const contactId = useId();
  const contactErrorId = useId();

  // Another document signing in or out closes the dialog.
  useEffect(() => {
    const onStorage = () => {
      if (!sameLoginAsOpened.current()) onClose();
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, [onClose]);

  const check = checkFeedbackForm(message, contact);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (inFlight.current || !check.canSubmit) return;
    if (!sameLoginAsOpened.current()) {
      onClose();
      emitToast({ type: "error", message: "登录状态已变化，请重新打开反馈窗口" });
      return;
    }
    inFlight.current = true;
    setSending(true);
    setError(null);
    try {
      const outcome = await submitFeedback({
        bodies: bodies.current,
        message,
        contact,
        send: (body, signal) => cloudFetch<FeedbackAnswer>("/feedback", { method: "POST", body: JSON.stringify(body), signal }),
        sessionUnchanged: () => sameLoginAsOpened.current(),
      });
      if (outcome.kind === "sent") {
        onClose();
        emitToast({ type: "success", message: feedbackSentMessage(outcome.hasContact) });
      } else if (outcome.kind === "failed") {
        setError(outcome.error);
      }
    } finally {
      inFlight.current = false;
      setSending(false);
    }
  };

  return (
    <PickerDialog title="反馈建议" saving={sending} onClose={onClose}>
      <form className="feedback-form" onSubmit={(event) => void submit(event)} noValidate>
        <div className="field">
          <label className="field-label" htmlFor={messageId}>
            反馈内容
          </label>
          <textarea
            id={messageId}
            className="feedback-textarea"
            required
            rows={6}
            value={message}
            disabled={sending}
            aria-invalid={check.messageTooLong || undefined}
            placeholder="请描述你遇到的问题，或希望改进的地方"
            onChange={(event) => {
              setMessage(event.target.value);
              setError(null);
            }}
          />
          <span
            className={check.messageTooLong ? "feedback-counter feedback-invalid" : "feedback-counter"}
            data-invalid={check.messageTooLong || undefined}
          >
            {check.messageChars} / {MAX_FEEDBACK_CHARS}
          </span>
        </div>
        <div className="field">
          <label className="field-label" htmlFor={contactId}>
            联系方式（选填）
          </label>
          <input
            id={contactId}
            type="text"
            value={contact}
            disabled={sending}
            autoComplete="off"
            spellCheck={false}
            aria-invalid={check.contactTooLong || undefined}
            aria-describedby={check.contactTooLong ? contactErrorId : undefined}
            placeholder="如希望收到回复，可留下微信、邮箱或手机号"
            onChange={(event) => {
              setContact(event.target.value);
              setError(null);
            }}
          />
          {check.contactTooLong && (
            <span id={contactErrorId} className="feedback-invalid field-hint">
              联系方式最多 200 字
            </span>
          )}
        </div>
        {error !== null && (
          <p className="feedback-error" role="alert">
            {error}
          </p>
        )}
        <div className="feedback-actions">
          <button type="button" className="btn btn-outline" disabled={sending} onClick={onClose}>
            取消
          </button>
          <button type="submit" className="btn btn-primary" disabled={sending || !check.canSubmit}>
            {sending && <span className="spinner" aria-hidden="true" />}
            {sending ? "提交中…" : "提交反馈"}
          </button>
        </div>
      </form>
    </PickerDialog>
  );
}
