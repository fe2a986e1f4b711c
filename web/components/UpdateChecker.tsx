// Asks the updater for a newer version once per load of the front end (inside the app window
// only) and offers to install it.
import { useEffect, useId, useRef, useState } from "react";

import { invokeBuiltin } from "../lib/bridge.ts";
import { dismissToast, emitToast } from "../lib/toast.ts";
import { openModal } from "./modal.ts";

export interface UpdateOffer {
  version: string;
  notes?: string | null;
}

/** The offer in an answer of the updater's check, or null for "no update" and anything unreadable. */
export function readOffer(answer: unknown): UpdateOffer | null {
  if (answer === null || typeof answer !== "object") return null;
  const record = answer as { version?: unknown; notes?: unknown; body?: unknown };
  if (typeof record.version !== "string" || record.version === "") return null;
  const notes = typeof record.notes === "string" ? record.notes : typeof record.body === "string" ? record.body : null;
  return { version: record.version, notes };
}

function insideAppWindow(): boolean {
  return typeof window !== "undefined" && window.__DRAWLARK_HOST__?.kind === "window";
}

// One check per load, even when the component mounts again; a closed offer stays closed.
let check: Promise<UpdateOffer | null> | undefined;
let offerClosed = false;

const delay = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function UpdateChecker() {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [updating, setUpdating] = useState(false);
  const dialog = useRef<HTMLDialogElement>(null);
  const titleId = useId();

  useEffect(() => {
    if (!insideAppWindow()) return;
    check ??= invokeBuiltin("plugin:updater|check").then(readOffer, () => null);
    let active = true;
    void check.then((found) => {
      if (active && !offerClosed) setOffer(found);
    });
    return () => {
      active = false;
    };
  }, []);

  useEffect(() => {
    if (offer && dialog.current) openModal(dialog.current);
  }, [offer]);

  if (!offer) return null;

  const close = () => {
    if (updating) return;
    offerClosed = true;
    dialog.current?.close();
    setOffer(null);
  };

  const install = async () => {
    setUpdating(true);
    const toastId = emitToast({ type: "info", message: "正在下载更新…", duration: 0 });
    try {
      await invokeBuiltin("plugin:updater|download_and_install");
    } catch {
      dismissToast(toastId);
      emitToast({ type: "error", message: "下载失败，请稍后重试", duration: 4000 });
      setUpdating(false);
      return;
    }
    dismissToast(toastId);
    emitToast({ type: "success", message: "下载完成，即将重启…", duration: 3000 });
    await delay(1200);
    try {
      await invokeBuiltin("plugin:process|restart");
    } catch {
      // the restart answers only when it failed; the user can start the program again
    }
  };

  return (
    <dialog
      ref={dialog}
      className="update-dialog"
      aria-labelledby={titleId}
      onCancel={(event) => {
        event.preventDefault();
        close();
      }}
      onClick={(event) => {
        if (event.target === event.currentTarget) close();
      }}
    >
      <div className="update-dialog-header">
        <span className="update-dialog-icon" aria-hidden="true">
          <DownloadIcon />
        </span>
        <h2 id={titleId} className="update-dialog-title">
          发现新版本
        </h2>
        {!updating && (
          <button type="button" className="icon-button" aria-label="关闭" onClick={close}>
            ×
          </button>
        )}
      </div>
      <p className="update-dialog-text">
        新版本 <strong>v{offer.version}</strong> 已发布，建议立即更新。
      </p>
      {offer.notes && <div className="update-dialog-notes">{offer.notes}</div>}
      <div className="update-dialog-actions">
        <button type="button" className="btn btn-outline" disabled={updating} onClick={close}>
          稍后
        </button>
        <button type="button" className="btn btn-primary" disabled={updating} onClick={() => void install()}>
          {updating ? <span className="spinner" aria-hidden="true" /> : <DownloadIcon />}
          {updating ? "更新中…" : "立即更新"}
        </button>
      </div>
    </dialog>
  );
}

function DownloadIcon() {
  return (
    <svg
      viewBox="0 0 24 24"
      width="16"
      height="16"
      fill="none"
      stroke="currentColor"
      strokeWidth="2"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d="M12 4v11M7 10l5 5 5-5M5 20h14" />
    </svg>
  );
}
