// The image creation page: one image project's draft (saved by itself 350 ms after the last edit, and
// owed until then, so that a reload or a closed tab within those 350 ms loses nothing),
// its reference images, one generation per click and the export of an output through the native
// save-as dialog. The project's lock reads as busy and is asked for again every 1800 ms; the work the
// page starts is kept outside the editor, so that coming back waits for it.
import { useCallback, useEffect, useRef, useState, type FormEvent, type SVGProps } from "react";

import { AspectRatioPicker } from "../../../components/AspectRatioPicker.tsx";
import { BackLink } from "../../../components/BackLink.tsx";
import { ImagePreview } from "../../../components/ImagePreview.tsx";
import { PageHeader } from "../../../components/PageHeader.tsx";
import { DownloadIcon, EnlargeIcon, Icon, SparklesIcon } from "../../../components/PickerIcons.tsx";
import { PageLoader } from "../../../components/PageLoader.tsx";
import { ReferenceImageInput } from "../../../components/ReferenceImageInput.tsx";
import { readReferenceSources, type ReferenceSource } from "../../../components/reference-images.ts";
import { ApiError, assetUrl, cloudToken } from "../../../lib/api.ts";
import { exportProjectImage, generateProjectImage, getImageProject, saveImageProject, saveImageProjectReferences } from "../../../lib/commands.ts";
import { useAuth, useRequireProjectId } from "../../../lib/auth.tsx";
import { loginNow, type Login } from "../../../lib/current.ts";
import { dropWrite, oweWrite, settleWrite } from "../../../lib/owed-writes.ts";
import { pollAfter } from "../../../lib/polling.ts";
import { emitToast } from "../../../lib/toast.ts";
import { routeTitle } from "../../route-table.ts";
import { IMAGE_PROJECT_UPDATED } from "../projects-model.ts";
import {
  AUTOSAVE_DELAY_MS,
  BUSY_POLL_MS,
  PROMPT_TOO_LONG,
  changedFields,
  draftAfterLoad,
  draftGeneratable,
  draftSavable,
  emptyResultText,
  failureMessage,
  flushDraftSave,
  historyLabel,
  owedDraft,
  owedDraftKey,
  outputsOf,
  pendingDraftSaves,
  pendingImageOperations,
  pendingKey,
  promptTooLong,
  selectedOutput,
  submitLabel,
  trackImageOperation,
  withNewOutput,
  type DraftField,
  type ImageProjectDraft,
  type ImageProjectOutput,
  type ImageReferences,
} from "./image-creation-model.ts";
import "./image-creation.css";

export default function ImageCreationPage() {
  const projectId = useRequireProjectId("/projects?tab=image");
  const { user } = useAuth();
  if (projectId === null || !user) return <PageLoader />;
  return <ImageEditor key={user.id + ":" + projectId} projectId={projectId} />;
}

function announceUpdate(): void {
  window.dispatchEvent(new Event(IMAGE_PROJECT_UPDATED));
}

function errorToast(failure: unknown, fallback: string): void {
  const message = failureMessage(failure, fallback);
  if (message !== "") emitToast({ type: "error", message });
}

function cancelledFailure(): ApiError {
  return new ApiError(0, "", "cancelled");
}

type Operation = "reference" | "generate" | null;

function ImageEditor({ projectId }: { projectId: string }) {
  const [draft, setDraft] = useState<ImageProjectDraft | null>(null);
  const [references, setReferences] = useState<ImageReferences | null>(null);
  const [outputs, setOutputs] = useState<ImageProjectOutput[]>([]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [previewId, setPreviewId] = useState<string | null>(null);
  const [loadError, setLoadError] = useState("");
  const [reloads, setReloads] = useState(0);
  const [saveError, setSaveError] = useState("");
  const [generationError, setGenerationError] = useState("");
  const [generating, setGenerating] = useState(false);
  const [busy, setBusy] = useState(false);
  const [savingReferences, setSavingReferences] = useState(false);
  const [exporting, setExporting] = useState(false);

  const mounted = useRef(false);
  const unsaved = useRef<ImageProjectDraft | null>(null);
  /** The fields edited since the load under way was asked for: its answer does not overwrite them. */
  const editedSinceLoad = useRef<Set<DraftField>>(new Set());
  const autosave = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const operation = useRef<Operation>(null);

  const reload = useCallback(() => setReloads((count) => count + 1), []);

  /** Saves the unsaved draft for `login`, behind the project's earlier saves. */
  const flush = useCallback(
    (login: Login): Promise<void> => {
      clearTimeout(autosave.current);
      autosave.current = undefined;
      return flushDraftSave({
        session: login.id,
        projectId,
        draft: unsaved.current,
        sameSession: login.current,
        save: async (draftToSave) => {
          try {
            if (!login.current()) throw cancelledFailure();
            await saveImageProject({ projectId, draft: draftToSave });
          } catch (failure) {
            const message = failureMessage(failure, "保存项目失败");
            if (mounted.current) setSaveError(message);
            throw failure instanceof Error ? failure : new Error(message);
          }
          settleWrite(owedDraftKey(projectId), owedDraft(projectId, draftToSave));
          announceUpdate();
          if (unsaved.current === draftToSave) unsaved.current = null;
          if (mounted.current) setSaveError("");
        },
      });
    },
    [projectId],
  );

  // Loading: on mounting and at every reload. A run waits for the project's pending draft save,
  // reads the project, then waits for an operation it found or polls while the lock is held.
  useEffect(() => {
    const login = loginNow();
    const key = pendingKey(login.id, projectId);
    mounted.current = true;

    const stop = pollAfter({
      ask: async (running) => {
        editedSinceLoad.current = new Set();
        const saving = pendingDraftSaves.get(key);
        if (saving) await saving.saved.catch(() => undefined);
        if (!running()) return null;
        const pending = pendingImageOperations.get(key);
        return { detail: await getImageProject({ projectId }), pending };
      },
      onAnswer: async (read, running) => {
        if (read === null) return null;
        const { detail, pending } = read;
        const edited = editedSinceLoad.current;
        setDraft((shown) => draftAfterLoad(shown, detail.draft, edited));
        setReferences(detail.references);
        setOutputs(outputsOf(detail));
        setBusy(detail.busy === true || pending !== undefined);
        setLoadError("");
        if (pending !== undefined) {
          try {
            await pending;
          } catch (failure) {
            if (!running()) return null;
            const message = failureMessage(failure, "图片处理失败");
            if (message !== "") setGenerationError(message);
          }
          return 0;
        }
        return detail.busy === true ? BUSY_POLL_MS : null;
      },
      onFailure: (failure) => {
        const message = failureMessage(failure, "无法打开图片项目");
        if (message !== "") setLoadError(message);
        return null;
      },
    });

    return () => {
      stop();
      mounted.current = false;
      flush(login).catch(() => undefined);
    };
  }, [projectId, reloads, flush]);

  const edit = (next: ImageProjectDraft) => {
    for (const field of changedFields(draft, next)) editedSinceLoad.current.add(field);
    setDraft(next);
    unsaved.current = next;
    clearTimeout(autosave.current);
    autosave.current = undefined;
    // Staying on the page would save nothing of a draft that may not be saved: neither does leaving.
    if (!draftSavable(next)) {
      dropWrite(owedDraftKey(projectId));
      return;
    }
    oweWrite(owedDraftKey(projectId), owedDraft(projectId, next));
    const login = loginNow();
    autosave.current = setTimeout(() => {
      flush(login).catch(() => undefined);
    }, AUTOSAVE_DELAY_MS);
  };

  const changeReferences = (next: ReferenceSource[]) => {
    if (references === null || operation.current !== null || busy) return;
    operation.current = "reference";
    setSavingReferences(true);
    const login = loginNow();
    const version = references.version;
    const chain = trackImageOperation(
      pendingKey(login.id, projectId),
      (async () => {
        const sources = await readReferenceSources(next);
        if (!login.current()) throw cancelledFailure();
        return saveImageProjectReferences({
          projectId,
          sources,
          referenceVersion: version,
        });
      })(),
    );
    chain
      .then(
        (answer) => {
          if (mounted.current) setReferences(answer);
          announceUpdate();
        },
        (failure) => {
          if (!mounted.current) return;
          errorToast(failure, "保存参考图失败");
          if (failure instanceof ApiError && failure.code === "stale_image_references") reload();
        },
      )
      .finally(() => {
        operation.current = null;
        if (mounted.current) setSavingReferences(false);
      });
  };

  const generate = (event?: FormEvent) => {
    event?.preventDefault();
    if (references === null || draft === null || !draftGeneratable(draft) || operation.current !== null || busy) return;
    const login = loginNow();
    operation.current = "generate";
    setGenerating(true);
    setGenerationError("");
    const shown = { name: draft.name, prompt: draft.prompt, aspect_ratio: draft.aspect_ratio };
    const version = references.version;
    const chain = trackImageOperation(
      pendingKey(login.id, projectId),
      (async () => {
        await flush(login);
        if (!login.current()) throw cancelledFailure();
        return generateProjectImage({
          projectId,
          draft: shown,
          referenceVersion: version,
          ...cloudToken(),
        });
      })(),
    );
    chain
      .then(
        (output) => {
          if (mounted.current) {
            setOutputs((current) => withNewOutput(current, output));
            setSelectedId(output.id);
          }
          announceUpdate();
        },
        (failure) => {
          if (!mounted.current || !login.current()) return;
          const message = failureMessage(failure, "生成图片失败，请重试");
          if (message !== "") setGenerationError(message);
          if (failure instanceof ApiError && failure.code === "stale_image_references") reload();
        },
      )
      .finally(() => {
        operation.current = null;
        if (mounted.current) setGenerating(false);
      });
  };

  const shownOutput = selectedOutput(outputs, selectedId);

  const exportImage = async () => {
    if (!shownOutput || exporting) return;
    setExporting(true);
    try {
      const saved = await exportProjectImage({ projectId, outputId: shownOutput.id });
      if (typeof saved === "string" && mounted.current) emitToast({ type: "success", message: "图片已导出" });
    } catch (failure) {
      if (mounted.current) errorToast(failure, "导出图片失败");
    } finally {
      if (mounted.current) setExporting(false);
    }
  };

  if (draft === null && loadError === "") return <PageLoader />;

  const header = (
    <>
      <BackLink href="/projects?tab=image" text="项目" />
      <PageHeader title={routeTitle("/projects/image-creation")} />
    </>
  );

  if (loadError !== "" || draft === null) {
    return (
      <div className="image-creation">
        {header}
        <div className="panel-card image-creation-error">
          <p role="alert">{loadError}</p>
          <button type="button" className="btn btn-primary" onClick={reload}>
            重试
          </button>
        </div>
      </div>
    );
  }

  const tooLong = promptTooLong(draft.prompt);
  const working = generating || busy;
  const canSubmit = !working && !savingReferences && draftGeneratable(draft);
  const previewIndex = previewId === null ? -1 : outputs.findIndex((output) => output.id === previewId);

  return (
    <div className="image-creation">
      {header}
      <div className="image-creation-columns">
        <div className="image-creation-side">
          <form className="panel-card image-creation-form" onSubmit={generate} noValidate>
            <fieldset className="image-creation-fields" disabled={working}>
              <label className="field">
                <span className="field-label">
                  项目名称
                  <span className="image-creation-required" aria-hidden="true">
                    *
                  </span>
                </span>
                <input type="text" required value={draft.name} onChange={(event) => edit({ ...draft, name: event.target.value })} />
              </label>
              <label className="field">
                <span className="field-label">
                  生图指令
                  <span className="image-creation-required" aria-hidden="true">
                    *
                  </span>
                </span>
                <textarea
                  className="text-area image-creation-prompt"
                  required
                  rows={7}
                  value={draft.prompt}
                  placeholder="描述画面主体、场景、构图和风格"
                  aria-invalid={tooLong}
                  onChange={(event) => edit({ ...draft, prompt: event.target.value })}
                />
              </label>
              {tooLong && (
                <p className="image-creation-alert" role="alert">
                  {PROMPT_TOO_LONG}
                </p>
              )}
              <ReferenceImageInput
                standalone
                sources={references?.sources ?? []}
                disabled={working || savingReferences}
                onChange={changeReferences}
              />
              <div className="field" role="group" aria-label="图片比例">
                <span className="field-label">图片比例</span>
                <AspectRatioPicker value={draft.aspect_ratio} onChange={(ratio) => edit({ ...draft, aspect_ratio: ratio })} />
              </div>
              <button type="submit" className="btn btn-primary btn-block" disabled={!canSubmit}>
                {working ? <span className="spinner image-creation-spinner" aria-hidden="true" /> : <SparklesIcon />}
                {submitLabel(generating, busy)}
              </button>
            </fieldset>
          </form>
          {savingReferences && <p className="image-creation-status">正在保存参考图…</p>}
          {saveError !== "" && (
            <p className="image-creation-alert image-creation-save-error" role="alert">
              {saveError}
            </p>
          )}
          {generationError !== "" && generationError !== saveError && (
            <p className="image-creation-alert image-creation-generation-error" role="alert">
              {generationError}
            </p>
          )}
        </div>
        <section className="panel-card image-creation-results" aria-label="生成结果">
          <div className="image-creation-results-header">
            <h2 className="image-creation-results-title">生成结果</h2>
            {shownOutput && (
              <button type="button" className="btn btn-outline" disabled={exporting} onClick={() => void exportImage()}>
                <DownloadIcon />
                {exporting ? "正在导出…" : "导出图片"}
              </button>
            )}
          </div>
          {shownOutput ? (
            <button type="button" className="image-creation-main" aria-label="查看大图" onClick={() => setPreviewId(shownOutput.id)}>
              <img src={assetUrl(shownOutput.storage_key)} alt={shownOutput.prompt} />
              <span className="image-creation-enlarge" aria-hidden="true">
                <EnlargeIcon />
              </span>
            </button>
          ) : (
            <div className="image-creation-empty">
              {working ? <span className="spinner" aria-hidden="true" /> : <PicturesIcon width={32} height={32} />}
              <span>{emptyResultText(generating, busy)}</span>
            </div>
          )}
          {outputs.length >= 2 && (
            <div className="image-creation-history" role="group" aria-label="生成历史">
              {outputs.map((output, index) => (
                <button
                  key={output.id}
                  type="button"
                  className={
                    output.id === shownOutput?.id ? "thumb-button thumb-button-selected image-creation-thumb" : "thumb-button image-creation-thumb"
                  }
                  aria-label={historyLabel(outputs.length, index)}
                  aria-pressed={output.id === shownOutput?.id}
                  onClick={() => setSelectedId(output.id)}
                >
                  <img src={assetUrl(output.storage_key)} alt={output.prompt} loading="lazy" />
                </button>
              ))}
            </div>
          )}
        </section>
      </div>
      {previewIndex >= 0 && (
        <ImagePreview
          images={outputs.map((output) => ({ url: assetUrl(output.storage_key) ?? "", alt: output.prompt }))}
          index={previewIndex}
          onClose={() => setPreviewId(null)}
          onIndex={(index) => setPreviewId(outputs[index]?.id ?? null)}
        />
      )}
    </div>
  );
}

const PicturesIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon {...props}>
    <rect x="3" y="5" width="14" height="12" rx="2" />
    <path d="M7 21h12a2 2 0 0 0 2-2V9M3 14l4-4 5 5M13 12l2-2 2 2" />
  </Icon>
);
