// The comic export tab: one of three templates (the shot images in a zip archive, one long strip, or
// two staggered columns) is built by the native core into a temporary file, which the native save-as
// flow then puts into the folder the user picks. A cancelled folder choice says nothing.
import { useEffect, useRef, useState, type SVGProps } from "react";
import { createPortal } from "react-dom";

import { DownloadIcon, Icon } from "../../../components/PickerIcons.tsx";
import { runComicExport, saveExportFile, type ExportTempFile } from "../../../lib/commands.ts";
import { emitToast } from "../../../lib/toast.ts";
import { EXPORT_FAILED, EXPORT_TEMPLATES, SAVE_FAILED, exportCall, exportedMessage, type ExportTemplateKey } from "./comic-images-model.ts";
import { errorText } from "./workspace-types.ts";
import "./comic-images.css";

function showError(failure: unknown, fallback: string): void {
  const message = errorText(failure, fallback);
  if (message !== "") emitToast({ type: "error", message });
}

export function ComicExportPanel({ projectId }: { projectId: string }) {
  const [template, setTemplate] = useState<ExportTemplateKey>("zip");
  const [exporting, setExporting] = useState(false);
  const running = useRef(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const runExport = async () => {
    if (running.current) return;
    running.current = true;
    setExporting(true);
    try {
      const call = exportCall(template, projectId);
      let file: ExportTempFile;
      try {
        file = await runComicExport(call);
      } catch (failure) {
        if (alive.current) showError(failure, EXPORT_FAILED);
        return;
      }
      try {
        const saved = await saveExportFile({ filename: file.filename, tempPath: file.temp_path });
        if (alive.current && typeof saved === "string") emitToast({ type: "success", message: exportedMessage(saved) });
      } catch (failure) {
        if (alive.current) showError(failure, SAVE_FAILED);
      }
    } finally {
      running.current = false;
      if (alive.current) setExporting(false);
    }
  };

  return (
    <section className="comic-export" aria-label="导出">
      <h2 className="comic-export-heading">选择导出模板</h2>
      <div className="comic-export-templates" role="radiogroup" aria-label="选择导出模板">
        {EXPORT_TEMPLATES.map((entry) => {
          const chosen = entry.key === template;
          const TemplateIcon = TEMPLATE_ICONS[entry.key];
          return (
            <button
              key={entry.key}
              type="button"
              role="radio"
              aria-checked={chosen}
              className={chosen ? "comic-export-template comic-export-template-chosen" : "comic-export-template"}
              disabled={exporting}
              onClick={() => setTemplate(entry.key)}
            >
              <span className="comic-export-icon">
                <TemplateIcon width={22} height={22} />
              </span>
              <span className="comic-export-name">{entry.name}</span>
              <span className="comic-export-description">{entry.description}</span>
            </button>
          );
        })}
      </div>
      <button type="button" className="btn btn-primary comic-export-button" disabled={exporting} onClick={() => void runExport()}>
        <DownloadIcon />
        {exporting ? "导出中…" : "导出"}
      </button>
      {exporting &&
        createPortal(
          <div className="comic-export-veil" role="alertdialog" aria-modal="true" aria-label="正在导出…">
            <div className="comic-export-veil-box">
              <span className="spinner" aria-hidden="true" />
              <p className="comic-export-veil-title">正在导出…</p>
              <p className="comic-export-veil-hint">准备好后请选择保存文件夹</p>
            </div>
          </div>,
          document.body,
        )}
    </section>
  );
}

const ArchiveIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon {...props}>
    <rect x="3" y="4" width="18" height="5" rx="1" />
    <path d="M5 9v10a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V9M10 13h4" />
  </Icon>
);

const StripIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon {...props}>
    <rect x="7" y="2" width="10" height="6" rx="1" />
    <rect x="7" y="9" width="10" height="6" rx="1" />
    <rect x="7" y="16" width="10" height="6" rx="1" />
  </Icon>
);

const StaircaseIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon {...props}>
    <rect x="3" y="2" width="8" height="9" rx="1" />
    <rect x="3" y="13" width="8" height="9" rx="1" />
    <rect x="13" y="6" width="8" height="9" rx="1" />
  </Icon>
);

const TEMPLATE_ICONS = { zip: ArchiveIcon, strip: StripIcon, staircase: StaircaseIcon } as const;
