// The toast stack, above everything the page shows. A modal <dialog> sits in the browser's top layer
// and makes the rest of the document inert, so no z-index can lift a toast over it or its backdrop:
// the stack is a manual popover (top layer as well) placed inside the topmost open modal dialog, or
// in the document body when none is open, and shown again whenever a dialog opens or closes so that
// it is the last element of the top layer.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";

/** The open modal dialogs, in the order they were opened (the last one on top). */
function openModals(previous: readonly HTMLDialogElement[]): HTMLDialogElement[] {
  let modal: HTMLDialogElement[];
  try {
    modal = [...document.querySelectorAll<HTMLDialogElement>("dialog:modal")];
  } catch {
    // A document without the :modal selector has no top layer either.
    return [];
  }
  const kept = previous.filter((dialog) => modal.includes(dialog));
  return [...kept, ...modal.filter((dialog) => !kept.includes(dialog))];
}

/** The element the stack lives in: the topmost open modal dialog, else the body. */
function useStackHost(): HTMLElement {
  const [modals, setModals] = useState<HTMLDialogElement[]>(() => openModals([]));
  useEffect(() => {
    const observer = new MutationObserver(() =>
      setModals((previous) => {
        const next = openModals(previous);
        return next.length === previous.length && next.every((dialog, n) => dialog === previous[n]) ? previous : next;
      }),
    );
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["open"] });
    return () => observer.disconnect();
  }, []);
  return modals.at(-1) ?? document.body;
}

/** Puts a manual popover (again) at the top of the top layer; nothing where popovers are unknown. */
function raise(element: HTMLElement): void {
  if (typeof element.showPopover !== "function") return;
  try {
    if (element.matches(":popover-open")) element.hidePopover();
    element.showPopover();
  } catch {
    // Not connected (the dialog is closing): the next host shows it.
  }
}

export function ToastStack({ count, children }: { count: number; children: ReactNode }) {
  const host = useStackHost();
  const stack = useRef<HTMLDivElement>(null);
  // Every new toast and every new host: back on top (a dialog opened after the stack covers it).
  useLayoutEffect(() => {
    if (stack.current) raise(stack.current);
  }, [host, count]);
  return createPortal(
    <div ref={stack} className="toast-stack" popover="manual">
      {children}
    </div>,
    host,
  );
}
