// Up to three reference images: tiles in list order (the first is the main reference), a button
// that adds files, and the mode's hint. The owner holds the list; nothing here stores anything.
import { useEffect, useRef, useState, type ChangeEvent } from "react";

import { useToast } from "../lib/toast.ts";
import "./pickers.css";
import { CloseIcon, UploadIcon } from "./PickerIcons.tsx";
import {
  MAX_REFERENCE_IMAGES,
  REFERENCE_IMAGE_ACCEPT,
  REFERENCE_MODES,
  addChosenFiles,
  referenceMode,
  withPrimary,
  withoutSource,
  type ReferenceSource,
} from "./reference-images.ts";

function SourceImage({ source }: { source: ReferenceSource }) {
  const [objectUrl, setObjectUrl] = useState<{ file: File; url: string } | undefined>(undefined);
  useEffect(() => {
    if (typeof source === "string") return;
    const url = URL.createObjectURL(source);
    // The URL exists only while this tile shows this file.
    // eslint-disable-next-line react-hooks/set-state-in-effect -- made just after the tile is shown
    setObjectUrl({ file: source, url });
    return () => URL.revokeObjectURL(url);
  }, [source]);
  const src = typeof source === "string" ? source : objectUrl?.file === source ? objectUrl.url : undefined;
  return src ? <img className="reference-image" src={src} alt="" /> : <span className="reference-image" />;
}

export function ReferenceImageInput({
  sources,
  onChange,
  disabled = false,
  clothing = false,
  standalone = false,
}: {
  sources: readonly ReferenceSource[];
  onChange(next: ReferenceSource[]): void;
  disabled?: boolean;
  clothing?: boolean;
  standalone?: boolean;
}) {
  const mode = referenceMode(clothing, standalone);
  const texts = REFERENCE_MODES[mode];
  const input = useRef<HTMLInputElement>(null);
  const toast = useToast();

  const chosen = (event: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(event.target.files ?? []);
    event.target.value = "";
    if (files.length === 0) return;
    const result = addChosenFiles(sources, files, mode);
    if ("error" in result) toast.error(result.error);
    else onChange(result.sources);
  };

  return (
    <div className="field reference-input">
      <span className="field-label">{texts.label(sources.length)}</span>
      {(sources.length > 0 || mode !== "standalone") && (
        <div className="reference-grid">
          {sources.map((source, index) => (
            <div key={index} className="reference-tile">
              <SourceImage source={source} />
              {index === 0 ? (
                <span className="reference-badge">主参考</span>
              ) : (
                <button
                  type="button"
                  className="reference-make-main"
                  aria-label={`将参考图 ${index + 1} 设为主参考`}
                  disabled={disabled}
                  onClick={() => onChange(withPrimary(sources, index))}
                >
                  设为主参考
                </button>
              )}
              <button
                type="button"
                className="reference-remove"
                aria-label={`移除参考图 ${index + 1}`}
                disabled={disabled}
                onClick={() => onChange(withoutSource(sources, index))}
              >
                <CloseIcon width={12} height={12} />
              </button>
            </div>
          ))}
        </div>
      )}
      <input ref={input} type="file" multiple hidden accept={REFERENCE_IMAGE_ACCEPT} onChange={chosen} />
      <button
        type="button"
        className="btn btn-outline reference-add"
        disabled={disabled || sources.length >= MAX_REFERENCE_IMAGES}
        onClick={() => input.current?.click()}
      >
        <UploadIcon /> 添加{texts.noun}
      </button>
      <span className="field-hint">{texts.hint}</span>
    </div>
  );
}
