// The grid of aspect ratios, each drawn as a small rectangle of its shape over its text.
import "./pickers.css";
import { aspectRatioOptions, ratioShape, type AspectProjectType } from "./aspect-ratios.ts";

export function AspectRatioPicker({
  value,
  onChange,
  projectType = "comic",
}: {
  value: string;
  onChange(ratio: string): void;
  projectType?: AspectProjectType;
}) {
  return (
    <div className="ratio-grid">
      {aspectRatioOptions(projectType).map((ratio) => {
        const shape = ratioShape(ratio);
        const current = ratio === value;
        return (
          <button
            key={ratio}
            type="button"
            className={current ? "ratio-option ratio-option-current" : "ratio-option"}
            aria-pressed={current}
            onClick={() => onChange(ratio)}
          >
            <span className="ratio-strip">
              <span className="ratio-shape" style={{ width: shape.width, height: shape.height }} />
            </span>
            <span className="ratio-text">{ratio}</span>
          </button>
        );
      })}
    </div>
  );
}
