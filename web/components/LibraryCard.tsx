// The card of a library page (styles and characters): its frame, the picture area in each status
// (generating, waiting to be saved, failed, ready) and the buttons every card has.
import { useState, type ReactNode } from "react";

import { generationErrorMessage } from "../lib/api.ts";
import { NoImageIcon } from "./PickerIcons.tsx";

export type LibraryCardKind = "style" | "character";

/**
 * The frame: the card's kind and status as classes and data attributes (data-style-id or
 * data-character-id), the picture area and the body.
 */
export function LibraryCard({
  kind,
  id,
  status,
  shape,
  picture,
  children,
}: {
  kind: LibraryCardKind;
  id: string;
  status: string;
  shape: "square" | "wide";
  picture: ReactNode;
  children: ReactNode;
}) {
  const tone = status === "pending" ? " library-card-pending" : status === "failed" ? " library-card-failed" : "";
  const idAttribute = { ["data-" + kind + "-id"]: id };
  return (
    <article className={"library-card" + tone + " " + kind + "-card"} {...idAttribute} data-status={status}>
      <div className={"library-image library-image-" + shape}>{picture}</div>
      <div className="library-body">{children}</div>
    </article>
  );
}

/** The picture, as a button that previews it; `empty` in its place when there is none. */
export function LibraryPicture({
  url,
  alt,
  label,
  empty,
  onPreview,
}: {
  url: string | undefined;
  alt: string;
  label: string;
  empty: ReactNode;
  onPreview(): void;
}) {
  if (!url) return <span className="library-image-empty">{empty}</span>;
  return (
    <button type="button" className="library-image-button" aria-label={label} onClick={onPreview}>
      <img src={url} alt={alt} />
    </button>
  );
}

/** The earlier picture, faded behind the progress or the failure. */
export function FadedPicture({ url }: { url: string | undefined }) {
  return url ? <img className="library-image-faded" src={url} alt="" /> : null;
}

export function GeneratingMark() {
  return (
    <span className="library-progress">
      <span className="spinner" aria-hidden="true" />
      生成中…
    </span>
  );
}

export function FailedMark({ error }: { error: string | null }) {
  return (
    <span className="library-failure">
      <NoImageIcon width={28} height={28} />
      <span className="library-failure-text">{generationErrorMessage(error || "生成失败")}</span>
    </span>
  );
}

export function PendingBadge() {
  return <span className="library-badge library-badge-primary">待保存</span>;
}

export function DeleteButton({ onDelete }: { onDelete(): void }) {
  return (
    <button type="button" className="btn btn-outline library-action" onClick={onDelete}>
      删除
    </button>
  );
}

/** The save button of a card waiting to be saved; `saving` disables the card's other buttons. */
export function useCardSave(finalize: () => Promise<void>): { saving: boolean; saveButton: ReactNode } {
  const [saving, setSaving] = useState(false);
  const save = async () => {
    setSaving(true);
    try {
      await finalize();
    } finally {
      setSaving(false);
    }
  };
  const saveButton = (
    <button type="button" className="btn btn-primary library-action" disabled={saving} onClick={() => void save()}>
      {saving ? "保存中…" : "保存"}
    </button>
  );
  return { saving, saveButton };
}

export function RegenerateButton({ disabled, onRegenerate }: { disabled?: boolean; onRegenerate(): Promise<void> }) {
  return (
    <button type="button" className="btn btn-outline library-action" disabled={disabled} onClick={() => void onRegenerate()}>
      重新生成
    </button>
  );
}
