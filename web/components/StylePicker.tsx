// The style chooser: a trigger showing the chosen style and a dialog listing the given styles with
// their previews. The owner decides what a choice means; a rejected onChange keeps the dialog open.
import { useState } from "react";

import { ApiError, assetUrl } from "../lib/api.ts";
import { NoImageIcon } from "./PickerIcons.tsx";
import { PickerDialog } from "./PickerDialog.tsx";
import { PickerTrigger } from "./PickerTrigger.tsx";
import "./pickers.css";

export interface StyleItem {
  id: string;
  name: string;
  type: string;
  preview_storage_key: string;
}

export function failureText(failure: unknown, fallback: string): string {
  return failure instanceof ApiError && failure.message !== "" ? failure.message : fallback;
}

/** A 48 px preview of a stored image; a muted square with a crossed-out picture when there is none. */
export function StyleThumb({ storageKey }: { storageKey: string }) {
  const url = assetUrl(storageKey);
  const [failedUrl, setFailedUrl] = useState<string | undefined>(undefined);
  if (url === undefined || url === failedUrl) {
    return (
      <span className="style-thumb style-thumb-empty">
        <NoImageIcon />
      </span>
    );
  }
  return <img className="style-thumb" src={url} alt="" loading="lazy" onError={() => setFailedUrl(url)} />;
}

export function StylePicker({
  id,
  value,
  styles,
  onChange,
  disabled,
}: {
  id?: string;
  value: string;
  styles: readonly StyleItem[];
  onChange(styleId: string): Promise<unknown>;
  disabled?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const chosen = styles.find((style) => style.id === value);

  const choose = async (style: StyleItem) => {
    setError("");
    setSaving(true);
    try {
      await onChange(style.id);
      setOpen(false);
    } catch (failure) {
      setError(failureText(failure, "保存画风失败，请重试"));
    } finally {
      setSaving(false);
    }
  };

  return (
    <>
      <PickerTrigger
        id={id}
        label="画风"
        value={chosen ? chosen.name : "请选择画风"}
        open={open}
        disabled={disabled}
        onOpen={() => {
          setError("");
          setOpen(true);
        }}
      />
      {open && (
        <PickerDialog title="选择画风" saving={saving} onClose={() => setOpen(false)}>
          {styles.length > 0 ? (
            <ul className="picker-list">
              {styles.map((style) => {
                const current = style.id === value;
                return (
                  <li key={style.id} className="picker-row">
                    <StyleThumb storageKey={style.preview_storage_key} />
                    <span className="picker-row-text">
                      <span className="picker-row-name" title={style.name}>
                        {style.name}
                      </span>
                      {style.type === "system" && <span className="picker-row-note">预设</span>}
                    </span>
                    <button
                      type="button"
                      className={current ? "btn btn-outline picker-choose picker-chosen" : "btn btn-outline picker-choose"}
                      aria-label={(current ? "已选择" : "选择") + style.name}
                      disabled={current || saving}
                      onClick={() => void choose(style)}
                    >
                      {current ? "已选择" : "选择"}
                    </button>
                  </li>
                );
              })}
            </ul>
          ) : (
            <p className="picker-empty">暂无可用画风</p>
          )}
          {error !== "" && (
            <p className="picker-error" role="alert">
              {error}
            </p>
          )}
        </PickerDialog>
      )}
    </>
  );
}
