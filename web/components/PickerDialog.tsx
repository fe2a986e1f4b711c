// The shared modal dialog: opens when mounted, closes when unmounted; it cannot be closed while saving.
import { useEffect, useId, useRef, type ReactNode } from "react";

import { openModal } from "./modal.ts";

export function PickerDialog({
  title,
  saving = false,
  onClose,
  children,
}: {
  title: string;
  saving?: boolean;
  onClose(): void;
  children?: ReactNode;
}) {
  const dialog = useRef<HTMLDialogElement>(null);
  const pressedOutside = useRef(false);
  const titleId = useId();

  useEffect(() => {
    const element = dialog.current;
    if (!element) return;
    openModal(element);
    return () => {
      if (element.open && typeof element.close === "function") element.close();
    };
  }, []);

  const outside = (event: { clientX: number; clientY: number }) => {
    const box = dialog.current?.getBoundingClientRect();
    if (!box) return false;
    return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
  };

  return (
    <dialog
      ref={dialog}
      className="picker-dialog"
      aria-labelledby={titleId}
      onCancel={(event) => {
        event.preventDefault();
        if (!saving) onClose();
      }}
      onPointerDown={(event) => (pressedOutside.current = outside(event))}
      onClick={(event) => {
        const wasOutside = pressedOutside.current;
        pressedOutside.current = false;
        if (!saving && wasOutside && outside(event)) onClose();
      }}
    >
      <div className="picker-dialog-header">
        <h2 id={titleId} className="picker-dialog-title">
          {title}
        </h2>
        <button type="button" className="icon-button" aria-label="关闭" disabled={saving} onClick={onClose}>
          ×
        </button>
      </div>
      <div className="picker-dialog-body">{children}</div>
    </dialog>
  );
}
