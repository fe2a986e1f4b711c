// The signed-in user's menu in the header: feedback and sign-out.
import { useCallback, useEffect, useId, useRef, useState } from "react";

import type { User } from "../lib/auth.tsx";
import { FeedbackDialog } from "./FeedbackDialog.tsx";

/** The name the trigger shows: the nickname, or the phone number without one. */
export function displayName(user: Pick<User, "nickname" | "phone">): string {
  return user.nickname ? user.nickname : user.phone;
}

export function UserMenu({ user, onLogout }: { user: Pick<User, "nickname" | "phone">; onLogout(): void }) {
  const [open, setOpen] = useState(false);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const menuId = useId();

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", onPointer);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const closeFeedback = useCallback(() => setFeedbackOpen(false), []);

  return (
    <div className="user-menu" ref={root}>
      <button
        type="button"
        className="user-menu-trigger"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={open ? menuId : undefined}
        onClick={() => setOpen((value) => !value)}
      >
        <span className="user-menu-name">{displayName(user)}</span>
        <svg
          className={open ? "user-menu-chevron user-menu-chevron-open" : "user-menu-chevron"}
          viewBox="0 0 16 16"
          width="14"
          height="14"
          aria-hidden="true"
        >
          <path d="m4 6 4 4 4-4" fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      </button>
      {open && (
        <div className="popover-surface user-menu-list" role="menu" id={menuId}>
          <button
            type="button"
            role="menuitem"
            className="popover-item user-menu-item"
            onClick={() => {
              setOpen(false);
              setFeedbackOpen(true);
            }}
          >
            反馈建议
          </button>
          <button
            type="button"
            role="menuitem"
            className="popover-item user-menu-item"
            onClick={() => {
              setOpen(false);
              onLogout();
            }}
          >
            登出
          </button>
        </div>
      )}
      {feedbackOpen && <FeedbackDialog onClose={closeFeedback} />}
    </div>
  );
}
