// The host of toasts and confirmations: renders its children and, in the live page, an overlay on
// the document body with the toast stack and the pending confirmation.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { createPortal } from "react-dom";

import { dismissToast, getServerSnapshot, getSnapshot, resolveConfirm, subscribe, type ConfirmRequest, type Toast } from "../lib/toast.ts";
import { ToastStack } from "./ToastStack.tsx";

const ICONS: Record<Toast["type"], string> = { success: "✓", error: "!", info: "i" };

function ToastItem({ toast }: { toast: Toast }) {
  useEffect(() => {
    if (toast.duration <= 0) return;
    const timer = setTimeout(() => dismissToast(toast.id), toast.duration);
    return () => clearTimeout(timer);
  }, [toast.id, toast.duration]);
  return (
    <div className={`toast toast-${toast.type}`} role={toast.type === "error" ? "alert" : "status"} data-toast-type={toast.type}>
      <span className="toast-icon" aria-hidden="true">
        {ICONS[toast.type]}
      </span>
      <span className="toast-message">{toast.message}</span>
      <button type="button" className="toast-close" aria-label="关闭" onClick={() => dismissToast(toast.id)}>
        ×
      </button>
    </div>
  );
}

function ConfirmPanel({ request }: { request: ConfirmRequest }) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") resolveConfirm(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <div className="confirm-backdrop" onClick={(event) => event.target === event.currentTarget && resolveConfirm(false)}>
      <div className="confirm-panel" role="alertdialog" aria-modal="true" aria-labelledby={`confirm-${request.id}`}>
        <h2 id={`confirm-${request.id}`} className="confirm-title">
          {request.title}
        </h2>
        {request.message !== "" && <p className="confirm-message">{request.message}</p>}
        <div className="confirm-actions">
          <button type="button" className="btn btn-outline" onClick={() => resolveConfirm(false)}>
            {request.cancelText}
          </button>
          <button type="button" className={request.danger ? "btn btn-danger" : "btn btn-primary"} autoFocus onClick={() => resolveConfirm(true)}>
            {request.confirmText}
          </button>
        </div>
      </div>
    </div>
  );
}

function FeedbackOverlay() {
  const { toasts, confirm } = useSyncExternalStore(subscribe, getSnapshot, getServerSnapshot);
  return (
    <div className="feedback-layer">
      <ToastStack count={toasts.length}>
        {toasts.map((toast) => (
          <ToastItem key={toast.id} toast={toast} />
        ))}
      </ToastStack>
      {confirm && <ConfirmPanel key={confirm.id} request={confirm} />}
    </div>
  );
}

export function FeedbackProvider({ children }: { children: ReactNode }) {
  const [mounted, setMounted] = useState(false);
  // The overlay joins the document once the page has mounted, a render after the first one.
  // eslint-disable-next-line react-hooks/set-state-in-effect -- deliberate: one render later
  useEffect(() => setMounted(true), []);
  return (
    <>
      {children}
      {mounted && createPortal(<FeedbackOverlay />, document.body)}
    </>
  );
}
