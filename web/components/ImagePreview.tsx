// The full-window image viewer; the owner holds the index and decides what closing and selecting mean.
import { useEffect, useState } from "react";
import { createPortal } from "react-dom";

export interface PreviewImage {
  url: string;
  alt?: string;
}

export function ImagePreview({
  images,
  index,
  onClose,
  onIndex,
  onSelect,
  selectLabel = "设为选用",
}: {
  images: readonly PreviewImage[];
  index: number;
  onClose(): void;
  onIndex(index: number): void;
  onSelect?: (index: number) => void;
  selectLabel?: string;
}) {
  const [mounted, setMounted] = useState(false);
  // The overlay joins the document once the page has mounted, a render after the first one.
  // eslint-disable-next-line react-hooks/set-state-in-effect -- deliberate: one render later
  useEffect(() => setMounted(true), []);
  const count = images.length;
  const many = count >= 2;
  const previous = () => onIndex((index - 1 + count) % count);
  const next = () => onIndex((index + 1) % count);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
      else if (many && event.key === "ArrowLeft") onIndex((index - 1 + count) % count);
      else if (many && event.key === "ArrowRight") onIndex((index + 1) % count);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose, onIndex, index, count, many]);

  const image = images[index];
  if (!mounted || !image) return null;
  return createPortal(
    <div className="image-preview" role="dialog" aria-modal="true" onClick={onClose}>
      <img className="image-preview-img" src={image.url} alt={image.alt ?? ""} onClick={(event) => event.stopPropagation()} />
      <button type="button" className="image-preview-close" aria-label="关闭" onClick={onClose}>
        ×
      </button>
      {many && (
        <>
          <button
            type="button"
            className="image-preview-prev"
            aria-label="上一张"
            onClick={(event) => {
              event.stopPropagation();
              previous();
            }}
          >
            ‹
          </button>
          <button
            type="button"
            className="image-preview-next"
            aria-label="下一张"
            onClick={(event) => {
              event.stopPropagation();
              next();
            }}
          >
            ›
          </button>
          <div className="image-preview-bar" onClick={(event) => event.stopPropagation()}>
            <span>
              {index + 1} / {count}
            </span>
            {onSelect && (
              <button type="button" className="btn btn-primary" onClick={() => onSelect(index)}>
                {selectLabel}
              </button>
            )}
          </div>
        </>
      )}
    </div>,
    document.body,
  );
}
