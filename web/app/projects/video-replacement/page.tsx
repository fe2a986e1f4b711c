// The replacement page of one project: the entry (guard, adoption of a legacy draft), the page core
// (loading, the save queue, one action at a time, the edits of marks), the import of a reference
// video and the "参考视频" card with its marking editor. The "换人设置" card and the batches of long
// videos come from useReplacementSettings (drawn by replacement-settings-view.tsx) and useReplacementBatch,
// which work on the core built here.
import { Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useNavigate, useSearchParams } from "react-router";

import { BackLink } from "../../../components/BackLink.tsx";
import { PageHeader } from "../../../components/PageHeader.tsx";
import { PageLoader } from "../../../components/PageLoader.tsx";
import { UploadIcon } from "../../../components/PickerIcons.tsx";
import { ApiError, VIDEO_GENERATION_FAILURE, isCancelled } from "../../../lib/api.ts";
import { sameLogin } from "../../../lib/current.ts";
import { discardReplacementDraft, getReplacementProject, importReplacementVideo } from "../../../lib/commands.ts";
import { useAuth, useRequireUser } from "../../../lib/auth.tsx";
import { useConfirm } from "../../../lib/toast.ts";
import {
  adoptReplacementDraft,
  assignReplacementRoles,
  saveReplacementDraft,
  trackReplacementAction,
  waitForReplacementProject,
} from "../../../lib/replace.ts";
import type { ProjectDraft, ShotSelection } from "../../../lib/replace-types.ts";
import type { ActionName, ReplacementBatchRun, ReplacementPageCore, ReplacementSettings, ReplacementView } from "./page-contract.ts";
import { FilmIcon } from "../workspace/video-icons.tsx";
import { useReplacementBatch } from "./replacement-batch.tsx";
import {
  ACTION_FAILED,
  LOAD_FAILED,
  REPLACE_VIDEO_QUESTION,
  UNSAVED_TEXT,
  deriveValues,
  failureText,
  importedDraft,
  readStoredDraft,
  replacingLosesWork,
} from "./replacement-page-model.ts";
import { useReplacementSettings, type ReplacementSettingsData } from "./replacement-settings.ts";
import { DepthPreviewRow, ExportButton, ReplacementPanels, ReplacementSettingsCard } from "./replacement-settings-view.tsx";
import { ShotMarkEditor } from "./ShotMarkEditor.tsx";
import "./replacement.css";

export default function VideoReplacementPage() {
  return (
    <Suspense fallback={<PageLoader />}>
      <ReplacementEntry />
    </Suspense>
  );
}

/** The guard: a signed-in user and a project id, else the legacy draft's adoption or a redirect. */
function ReplacementEntry() {
  const ready = useRequireUser();
  const { user } = useAuth();
  const [params] = useSearchParams();
  const id = params.get("id");
  const navigate = useNavigate();
  const userId = user?.id ?? null;

  useEffect(() => {
    if (!ready || userId === null || id !== null) return;
    let cancelled = false;
    adoptReplacementDraft(userId)
      .catch(() => null)
      .then((projectId) => {
        if (cancelled) return;
        const target = projectId ? "/projects/video-replacement?id=" + encodeURIComponent(projectId) : "/projects?tab=replacement";
        navigate(target, { replace: true });
      });
    return () => {
      cancelled = true;
    };
  }, [ready, userId, id, navigate]);

  if (!ready || userId === null || id === null) return <PageLoader />;
  return <ReplacementEditor key={userId + ":" + id} projectId={id} userId={userId} />;
}

/**
 * A draft without the keys whose value is undefined (the native core reads the document strictly);
 * the draft itself when it has none.
 */
function cleanDraft(draft: ProjectDraft): ProjectDraft {
  if (!Object.values(draft).includes(undefined)) return draft;
  const clean = { ...draft } as Record<string, unknown>;
  for (const key of Object.keys(clean)) if (clean[key] === undefined) delete clean[key];
  return clean as unknown as ProjectDraft;
}

function ReplacementEditor({ projectId, userId }: { projectId: string; userId: string }) {
  const confirm = useConfirm();
  const [name, setName] = useState<string | null>(null);
  const [sourceAvailable, setSourceAvailable] = useState(true);
  const [draft, setDraft] = useState<ProjectDraft | null>(null);
  const [loading, setLoading] = useState(true);
  const [reloadCounter, setReloadCounter] = useState(0);
  const [action, setAction] = useState<ActionName | "">("");
  const [errorText, setErrorText] = useState("");
  const [unsaved, setUnsaved] = useState(false);
  const [view, setView] = useState<ReplacementView | null>(null);

  const latestDraft = useRef<ProjectDraft | null>(null);
  const actionRunning = useRef(false);
  const mounted = useRef(false);
  // The other halves of the page, as of the last render (they are made after the core).
  const settingsRef = useRef<ReplacementSettings | null>(null);
  const batchRef = useRef<ReplacementBatchRun | null>(null);
  // The edit of the last render, for the marking editor's one handler of every render.
  const editDraftRef = useRef<((patch: Partial<ProjectDraft>) => void) | null>(null);

  // The sign-in this render's operations belong to; a save after it changed is refused.
  const sameLoginAsRender = sameLogin();

  const derived = deriveValues({ draft, sourceAvailable, acting: action !== "", unsaved, view });

  const saveDraft = async (next: ProjectDraft): Promise<void> => {
    if (!sameLoginAsRender()) throw new ApiError(0, "", "cancelled");
    latestDraft.current = next;
    if (mounted.current) setDraft(next);
    try {
      await saveReplacementDraft(projectId, cleanDraft(next));
    } catch (failure) {
      if (mounted.current && latestDraft.current === next) setUnsaved(true);
      throw failure;
    }
    if (mounted.current && latestDraft.current === next) setUnsaved(false);
  };

  const runAction = (name: ActionName, work: () => Promise<unknown>): Promise<void> => {
    if (actionRunning.current) return Promise.resolve();
    actionRunning.current = true;
    setAction(name);
    setErrorText("");
    const promise = (async () => {
      try {
        await work();
      } catch (failure) {
        if (mounted.current && !isCancelled(failure)) setErrorText(failureText(failure, ACTION_FAILED));
      } finally {
        actionRunning.current = false;
        if (mounted.current) setAction("");
      }
    })();
    return trackReplacementAction(projectId, promise);
  };

  const editDraft = (patch: Partial<ProjectDraft>) => {
    const current = latestDraft.current;
    if (current === null || actionRunning.current) return;
    if (deriveValues({ draft: current, sourceAvailable, acting: false, unsaved, view }).busy) return;
    const count = current.people.length;
    const shots = patch.shots ? assignReplacementRoles(patch.shots, count, count === 0) : current.shots;
    saveDraft(cleanDraft({ ...current, ...patch, shots, batch: undefined })).catch(() => undefined);
  };

  const core: ReplacementPageCore = {
    projectId,
    userId,
    draft,
    latest: () => latestDraft.current,
    sourceAvailable,
    action,
    actionRunning: () => actionRunning.current,
    errorText,
    setErrorText: (text) => {
      if (mounted.current) setErrorText(text);
    },
    unsaved,
    mounted: () => mounted.current,
    stale: () => !mounted.current || !sameLoginAsRender(),
    setView: (next) => {
      if (mounted.current) setView(next);
    },
    saveDraft,
    replaceShownDraft: (next) => {
      latestDraft.current = next;
      if (mounted.current) setDraft(next);
    },
    runAction,
    editDraft,
    derived,
  };

  const settings = useReplacementSettings(core, {
    startBatch: (next) => batchRef.current?.startBatch(next) ?? Promise.resolve(),
  });
  const batch = useReplacementBatch(core, settings);
  useLayoutEffect(() => {
    settingsRef.current = settings;
    batchRef.current = batch;
    editDraftRef.current = editDraft;
  });
  const editShots = useCallback((shots: ShotSelection[]) => editDraftRef.current?.({ shots, depthVersion: undefined }), []);

  // Loading: when the page opens and at every "重新读取项目". The work an earlier page of the same
  // project left running (an action, a queued save) ends first.
  useEffect(() => {
    mounted.current = true;
    let cancelled = false;
    void (async () => {
      await waitForReplacementProject(projectId);
      if (cancelled) return;
      try {
        const project = await getReplacementProject({ projectId });
        if (cancelled) return;
        const stored = readStoredDraft(project.draft ?? null);
        latestDraft.current = stored;
        setDraft(stored);
        setName(project.name);
        setSourceAvailable(project.sourceAvailable);
        if (stored && project.sourceAvailable) batchRef.current?.resume(stored);
      } catch (failure) {
        if (!cancelled && !isCancelled(failure)) setErrorText(failureText(failure, LOAD_FAILED));
      } finally {
        if (!cancelled) setLoading(false);
      }
    })();
    return () => {
      cancelled = true;
      mounted.current = false;
    };
  }, [projectId, reloadCounter]);

  const reload = () => {
    setLoading(true);
    setErrorText("");
    setReloadCounter((count) => count + 1);
  };

  const importClip = () =>
    runAction("import", async () => {
      // Another video clears the marks, people and result of this one: that is asked first.
      const current = latestDraft.current;
      if (current !== null && replacingLosesWork(current) && !(await confirm(REPLACE_VIDEO_QUESTION))) return;
      const clip = await importReplacementVideo();
      if (!clip) return;
      if (mounted.current) {
        setSourceAvailable(true);
        settingsRef.current?.resetForImport();
        setView("source");
      }
      try {
        await saveDraft(importedDraft(clip));
      } catch (failure) {
        // The project is gone: the clip just imported would stay behind in no project's folder.
        if (failure instanceof ApiError && failure.code === "not_found") {
          await discardReplacementDraft({ draftId: clip.id }).catch(() => undefined);
        }
        throw failure;
      }
    });

  const retrySave = () => {
    const current = latestDraft.current;
    if (current === null) return;
    const running = current.batch !== undefined && current.batch.paused !== true ? current.batch : null;
    void runAction(running ? "batch" : "save", async () => {
      await saveDraft(current);
      if (running && batchRef.current) await batchRef.current.runBatch(current, running, "waiting");
    });
  };

  const acting = action !== "";
  const importDisabled = acting || derived.busy || unsaved;
  const showAlert = errorText !== "" && errorText !== VIDEO_GENERATION_FAILURE && !settings.libraryOpen;

  const importButton = (label: string) => (
    <button type="button" className="btn btn-outline" disabled={importDisabled} onClick={() => void importClip()}>
      {action === "import" ? <span className="spinner replacement-spinner" aria-hidden="true" /> : <UploadIcon />}
      {label}
    </button>
  );

  return (
    <div className="replacement-page">
      <BackLink href="/projects?tab=replacement" text="项目" />
      <PageHeader title={name ?? "视频换人"} />
      {showAlert && (
        <p className="replacement-alert" role="alert">
          {errorText}
        </p>
      )}
      {unsaved && (
        <div className="replacement-unsaved">
          <span>{UNSAVED_TEXT}</span>
          <button type="button" className="btn btn-outline" disabled={acting} onClick={retrySave}>
            重试保存
          </button>
        </div>
      )}
      {loading && <PageLoader />}
      {!loading && name === null && (
        <button type="button" className="btn btn-primary replacement-reload" onClick={reload}>
          重新读取项目
        </button>
      )}
      {name !== null && (
        <div className="replacement-columns">
          <section className="panel-card replacement-source" aria-labelledby="replacement-source-title">
            <div className="replacement-card-header">
              <div className="replacement-card-heading">
                <h2 id="replacement-source-title" className="replacement-card-title">
                  参考视频
                </h2>
                {draft && sourceAvailable && (
                  <span className="replacement-clip-name">
                    {draft.clip.name} · {derived.seconds.toFixed(1)} 秒
                  </span>
                )}
              </div>
              {draft && importButton("更换视频")}
            </div>
            {draft === null ? (
              <div className="replacement-empty">
                <FilmIcon width={32} height={32} />
                <p>{sourceAvailable ? "选择至少 5 秒的 MP4 或 MOV 视频" : "本地参考视频已丢失，请重新选择。"}</p>
                {importButton("选择视频")}
              </div>
            ) : (
              <SourceCard draft={draft} core={core} settings={settings} onShots={editShots} />
            )}
          </section>
          <div className="replacement-settings-column">
            <ReplacementSettingsCard settings={settings} segmentList={batch.segmentList} />
          </div>
        </div>
      )}
    </div>
  );
}

/** The body of the "参考视频" card with a draft: the view switch, the source panel and the other panels. */
function SourceCard({
  draft,
  core,
  settings,
  onShots,
}: {
  draft: ProjectDraft;
  core: ReplacementPageCore;
  settings: ReplacementSettingsData;
  onShots(shots: ShotSelection[]): void;
}) {
  const { derived, sourceAvailable } = core;
  const acting = core.action !== "";
  const people = draft.people;
  const peopleNames = useMemo(() => people.map((person) => person.name), [people]);
  const views: { view: ReplacementView; label: string; enabled: boolean }[] = [
    { view: "source", label: "人物标记", enabled: true },
    { view: "depth", label: "灰度预览", enabled: derived.depthReady },
    { view: "result", label: "成片预览", enabled: derived.completed },
  ];
  return (
    <>
      <div className="replacement-view-row">
        <div className="segmented" role="group" aria-label="视频视图">
          {views.map((item) => (
            <button
              key={item.view}
              type="button"
              className="segmented-item"
              aria-pressed={derived.currentView === item.view}
              disabled={!item.enabled}
              onClick={() => core.setView(item.view)}
            >
              {item.label}
            </button>
          ))}
        </div>
        {derived.currentView === "source" && sourceAvailable && (
          <span className="replacement-marked-count">
            已标记 {derived.markedShots}/{draft.shots.length} 镜
          </span>
        )}
        {derived.completed && <ExportButton settings={settings} />}
      </div>
      {derived.currentView === "source" &&
        (sourceAvailable ? (
          <fieldset className="replacement-source-panel" aria-label="框选需要换掉的人物" disabled={acting || derived.busy}>
            <ShotMarkEditor
              key={draft.clip.id}
              clip={draft.clip}
              shots={draft.shots}
              peopleNames={peopleNames}
              disabled={acting || derived.busy || derived.currentView !== "source"}
              onChange={onShots}
            />
          </fieldset>
        ) : (
          <p className="replacement-lost">本地参考视频已丢失，请重新选择。</p>
        ))}
      <ReplacementPanels settings={settings} />
      <DepthPreviewRow settings={settings} />
    </>
  );
}
