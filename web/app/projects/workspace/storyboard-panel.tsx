// The "脚本分镜" tab: the project header (name, script within its limit, style, narrator voice,
// aspect ratio) at the left, the shot list at the right, and the storyboard split with its
// confirmation, the save before it, its polling and its resumption when the tab opens again.
// The header is written when a field loses focus after an edit, before a split, and when the tab is
// left with a name or script typed in; a failed write leaves the header dirty for the next one.
import { memo, useCallback, useEffect, useRef, useState, type SVGProps } from "react";

import { AspectRatioPicker } from "../../../components/AspectRatioPicker.tsx";
import { Icon, SparklesIcon } from "../../../components/PickerIcons.tsx";
import { StylePicker } from "../../../components/StylePicker.tsx";
import { VoicePicker } from "../../../components/VoicePicker.tsx";
import { useVoiceCatalog } from "../../../components/voice-catalog.ts";
import { cloudToken } from "../../../lib/api.ts";
import { getJob, getProject, listActiveJobs, listCharacters, listShots, listStyles, splitStoryboard, updateProject } from "../../../lib/commands.ts";
import { useLoadNumbers } from "../../../lib/current.ts";
import { everyMs, poll } from "../../../lib/polling.ts";
import { dropWrite, oweWrite, settleWrite, type OwedWrite } from "../../../lib/owed-writes.ts";
import { emitToast, useConfirm } from "../../../lib/toast.ts";
import { ShotList } from "./shot-list.tsx";
import {
  NO_STYLE_HINT,
  OPERATION_FAILED,
  SPLIT_HINT,
  activeStyles,
  codePointCount,
  counterText,
  hasUsableStyle,
  headerAfterLoad,
  headerBody,
  overLimit,
  overLimitMessage,
  pickerCharacters,
  projectAfterLoad,
  rewriteBanner,
  rewriteBusy,
  splitButtonLabel,
  splitFailureMessage,
  splitRefusal,
  writesOnLeave,
  type HeaderField,
  type HeaderFields,
} from "./workspace-model.ts";
import {
  JOB_POLL_MS,
  SHOT_CARD_ATTRIBUTE,
  errorText,
  type ActRewrite,
  type PickerCharacter,
  type ProjectSummary,
  type ShotView,
} from "./workspace-types.ts";

const ShotColumn = memo(ShotList);

const NO_TARGETS: readonly string[] = [];

function errorToast(failure: unknown): void {
  const message = errorText(failure, OPERATION_FAILED);
  if (message !== "") emitToast({ type: "error", message });
}

function writeHeader(projectId: string, body: Partial<HeaderFields>): Promise<ProjectSummary> {
  return updateProject({ projectId, body });
}

/** The header write as an owed write, under the key of its project. */
const headerKey = (projectId: string) => "project:" + projectId;
const owedHeader = (projectId: string, body: Partial<HeaderFields>): OwedWrite => ({
  command: "update_project",
  args: { projectId, body },
});

const NOTHING_EDITED: ReadonlySet<HeaderField> = new Set();

export function StoryboardPanel({
  projectId,
  video: videoFrame,
  rewrite,
}: {
  projectId: string;
  /** The frame's kind, until the tab's own load tells the project's type. */
  video: boolean;
  rewrite: ActRewrite | null;
}) {
  const confirm = useConfirm();
  const [project, setProject] = useState<ProjectSummary | null>(null);
  const [fields, setFields] = useState<HeaderFields>({ name: "", script: "", aspect_ratio: "1:1" });
  const [shots, setShots] = useState<readonly ShotView[]>([]);
  const [characters, setCharacters] = useState<readonly PickerCharacter[]>([]);
  const [styles, setStyles] = useState<ReturnType<typeof activeStyles>>([]);
  const [splitRunning, setSplitRunning] = useState(false);
  const [savingHeader, setSavingHeader] = useState(false);
  const [moving, setMoving] = useState(false);

  const video = project ? project.type === "video" : videoFrame;
  const catalog = useVoiceCatalog(video);

  // What asynchronous work reads: the latest values, not those of the render that started it.
  const alive = useRef(true);
  const projectRef = useRef<ProjectSummary | null>(null);
  const fieldsRef = useRef(fields);
  /** The fields (name, script, ratio) that differ from what was last written. */
  const edited = useRef<ReadonlySet<HeaderField>>(NOTHING_EDITED);
  /** The fields edited since the latest load began, written or not: its answer may predate them. */
  const editedSinceLoad = useRef<ReadonlySet<HeaderField>>(NOTHING_EDITED);
  /** Name or script were typed in since the last write (a ratio alone is not written on leaving). */
  const typed = useRef(false);
  /** The header write in flight, which a split waits for. */
  const headerWrite = useRef<Promise<void> | null>(null);
  const loads = useLoadNumbers();
  const pickerSaves = useRef(0);
  const stopPoll = useRef<(() => void) | undefined>(undefined);

  const storeProject = useCallback((next: ProjectSummary) => {
    projectRef.current = next;
    setProject(next);
  }, []);

  const showFields = useCallback((next: HeaderFields) => {
    fieldsRef.current = next;
    setFields(next);
  }, []);

  const load = useCallback(async () => {
    const latest = loads.begin();
    const savesAtStart = pickerSaves.current;
    editedSinceLoad.current = NOTHING_EDITED;
    try {
      // A header write under way is stored first, so that the project read holds it.
      if (headerWrite.current !== null) await headerWrite.current;
      const [loaded, shotList, characterList, styleList] = await Promise.all([
        getProject({ projectId }),
        listShots({ projectId }),
        listCharacters({}),
        listStyles({}),
      ]);
      if (!alive.current || !latest()) return;
      storeProject(projectAfterLoad(projectRef.current, loaded, pickerSaves.current !== savesAtStart));
      showFields(headerAfterLoad(fieldsRef.current, loaded, new Set([...edited.current, ...editedSinceLoad.current])));
      // What was typed before the project came is owed again, now with the loaded name and ratio.
      if (typed.current && !overLimit(codePointCount(fieldsRef.current.script))) {
        oweWrite(headerKey(projectId), owedHeader(projectId, headerBody(fieldsRef.current, true, edited.current)));
      }
      setShots(shotList);
      setCharacters(pickerCharacters(characterList));
      setStyles(activeStyles(styleList));
    } catch (failure) {
      if (alive.current && latest()) errorToast(failure);
    }
  }, [projectId, storeProject, showFields, loads]);

  const stopPolling = useCallback(() => {
    stopPoll.current?.();
    stopPoll.current = undefined;
  }, []);

  /** Follows a split job every JOB_POLL_MS; a tick is skipped while the previous get_job is unanswered. */
  const follow = useCallback(
    (jobId: string) => {
      stopPolling();
      stopPoll.current = poll({
        ask: () => getJob({ jobId }),
        onAnswer: (job) => {
          if (!alive.current) return;
          if (job.status === "done") {
            stopPolling();
            setSplitRunning(false);
            void load();
          } else if (job.status === "failed") {
            stopPolling();
            setSplitRunning(false);
            emitToast({ type: "error", message: splitFailureMessage(job.error) });
          }
        },
        onFailure: (failure) => {
          if (!alive.current) return;
          stopPolling();
          setSplitRunning(false);
          void load().then(() => {
            if (alive.current) errorToast(failure);
          });
        },
        every: everyMs(JOB_POLL_MS),
      });
    },
    [load, stopPolling],
  );

  // First display: the load and the resumption of a running split, in a zero-delay timer that
  // closing the tab cancels. Closing also stops polling and writes a header typed in.
  useEffect(() => {
    alive.current = true;
    const first = setTimeout(() => {
      void load();
      listActiveJobs({ projectId }).then(
        (jobs) => {
          const split = jobs.find((job) => job.type === "split");
          if (!alive.current || !split) return;
          setSplitRunning(true);
          follow(split.id);
        },
        () => undefined,
      );
    }, 0);
    return () => {
      alive.current = false;
      clearTimeout(first);
      stopPolling();
      const shown = fieldsRef.current;
      const state = { loaded: projectRef.current !== null, dirty: edited.current.size > 0, typed: typed.current, script: shown.script };
      if (writesOnLeave(state)) {
        const body = headerBody(shown, true, edited.current);
        edited.current = NOTHING_EDITED;
        typed.current = false;
        const sent = owedHeader(projectId, body);
        writeHeader(projectId, body).then(() => settleWrite(headerKey(projectId), sent), errorToast);
      }
    };
  }, [projectId, load, follow, stopPolling]);

  // A finished or failed act rewrite changed the scripts: read the storyboard again.
  const rewriteStatus = rewrite?.status;
  useEffect(() => {
    if (rewriteStatus !== "done" && rewriteStatus !== "failed") return;
    const timer = setTimeout(() => void load(), 0);
    return () => clearTimeout(timer);
  }, [rewriteStatus, load]);

  // The first target card of a rewrite is brought to the middle of the view.
  const firstTarget = rewrite?.shotIds[0];
  const hasShots = shots.length > 0;
  useEffect(() => {
    if (firstTarget === undefined || !hasShots) return;
    const card = document.querySelector(`[${SHOT_CARD_ATTRIBUTE}="${CSS.escape(firstTarget)}"]`);
    card?.scrollIntoView({ behavior: "smooth", block: "center" });
  }, [firstTarget, hasShots]);

  const edit = (change: Partial<HeaderFields>, byTyping: boolean) => {
    const fields = Object.keys(change) as HeaderField[];
    edited.current = new Set([...edited.current, ...fields]);
    editedSinceLoad.current = new Set([...editedSinceLoad.current, ...fields]);
    if (byTyping) typed.current = true;
    showFields({ ...fieldsRef.current, ...change });
    // Typed text not yet written is owed until a write answers (what is over the limit is never written).
    if (!typed.current) return;
    if (overLimit(codePointCount(fieldsRef.current.script))) dropWrite(headerKey(projectId));
    else oweWrite(headerKey(projectId), owedHeader(projectId, headerBody(fieldsRef.current, projectRef.current !== null, edited.current)));
  };

  /** Writes the shown header; a failure marks it dirty again, so the next occasion writes it. */
  const write = useCallback(
    (indicator: boolean): Promise<void> => {
      const wasEdited = edited.current;
      const body = headerBody(fieldsRef.current, projectRef.current !== null, wasEdited);
      const wasTyped = typed.current;
      edited.current = NOTHING_EDITED;
      typed.current = false;
      if (indicator) setSavingHeader(true);
      const sent = owedHeader(projectId, body);
      const written = writeHeader(projectId, body)
        .then((answer) => {
          settleWrite(headerKey(projectId), sent);
          if (!alive.current) return;
          const stored = projectRef.current;
          if (stored) {
            storeProject({ ...stored, name: answer.name, script: answer.script, aspect_ratio: answer.aspect_ratio });
          }
        })
        .catch((failure: unknown) => {
          edited.current = new Set([...wasEdited, ...edited.current]);
          typed.current = typed.current || wasTyped;
          throw failure;
        })
        .finally(() => {
          if (indicator && alive.current) setSavingHeader(false);
        });
      const settled = written.then(
        () => undefined,
        () => undefined,
      );
      headerWrite.current = settled;
      void settled.then(() => {
        if (headerWrite.current === settled) headerWrite.current = null;
      });
      return written;
    },
    [projectId, storeProject],
  );

  const saveHeader = () => {
    if (projectRef.current === null || edited.current.size === 0) return;
    const count = codePointCount(fieldsRef.current.script);
    if (overLimit(count)) {
      emitToast({ type: "error", message: overLimitMessage(count) });
      return;
    }
    write(true).catch(errorToast);
  };

  const usableStyle = hasUsableStyle(project, styles);

  const split = async () => {
    const refusal = splitRefusal(usableStyle, fieldsRef.current.script);
    if (refusal !== null) {
      if ("message" in refusal) emitToast({ type: "error", message: refusal.message });
      return;
    }
    if (shots.length > 0) {
      const confirmed = await confirm({
        title: "重新分镜",
        message: "生成成功后会替换现有分镜，确定重新生成？",
        confirmText: "重新分镜",
        cancelText: "取消",
        danger: true,
      });
      if (!confirmed || !alive.current) return;
    }
    // The stored script must be the one on screen: wait for a write under way, then write what is
    // still unwritten (also after that write failed).
    if (headerWrite.current !== null) await headerWrite.current;
    if (edited.current.size > 0) {
      try {
        await write(false);
      } catch (failure) {
        if (alive.current) errorToast(failure);
        return;
      }
    }
    if (!alive.current) return;
    setSplitRunning(true);
    try {
      const ticket = await splitStoryboard({ projectId, body: {}, ...cloudToken() });
      if (alive.current) follow(ticket.id);
    } catch (failure) {
      if (!alive.current) return;
      setSplitRunning(false);
      errorToast(failure);
    }
  };

  const chooseStyle = useCallback(
    async (styleId: string) => {
      const answer = await updateProject({ projectId, body: { style_id: styleId } });
      pickerSaves.current += 1;
      const stored = projectRef.current;
      if (stored && alive.current) storeProject({ ...stored, style_id: answer.style_id, style_name: answer.style_name });
    },
    [projectId, storeProject],
  );

  const chooseVoice = useCallback(
    async (voiceId: string | null) => {
      const answer = await updateProject({ projectId, body: { narrator_voice_id: voiceId } });
      pickerSaves.current += 1;
      const stored = projectRef.current;
      if (stored && alive.current) storeProject({ ...stored, narrator_voice_id: answer.narrator_voice_id });
    },
    [projectId, storeProject],
  );

  const updateShots = useCallback((update: (current: readonly ShotView[]) => ShotView[]) => setShots(update), []);

  const count = codePointCount(fields.script);
  const tooLong = overLimit(count);
  const busyRewrite = rewriteBusy(rewrite);
  const banner = rewriteBanner(rewrite);
  const loaded = project !== null;

  return (
    <div className="storyboard">
      {banner && (
        <div className={banner.alert ? "rewrite-banner rewrite-banner-failed" : "rewrite-banner"} role={banner.alert ? "alert" : "status"}>
          {banner.spinner ? <span className="spinner rewrite-banner-spinner" aria-hidden="true" /> : <WarningIcon />}
          <div>
            <p className="rewrite-banner-title">{banner.title}</p>
            <p className="rewrite-banner-text">{banner.text}</p>
          </div>
        </div>
      )}
      <fieldset className="storyboard-group" disabled={busyRewrite || moving}>
        <section className="panel-card storyboard-header" aria-labelledby="storyboard-header-title">
          <h2 className="workspace-card-title" id="storyboard-header-title">
            项目信息
          </h2>
          <label className="field">
            <span className="field-label">项目名称</span>
            <input type="text" value={fields.name} onChange={(event) => edit({ name: event.target.value }, true)} onBlur={saveHeader} />
          </label>
          <label className="field">
            <span className="field-label">脚本</span>
            <textarea
              className="text-area storyboard-script"
              rows={12}
              value={fields.script}
              placeholder="把你的漫画脚本粘贴到这里…"
              aria-invalid={tooLong}
              onChange={(event) => edit({ script: event.target.value }, true)}
              onBlur={saveHeader}
            />
          </label>
          <div className="storyboard-script-meta">
            <span>{video ? "每幕对白与旁白合计请控制在 30 字以内。" : "字数包含标点和空白"}</span>
            <span className={tooLong ? "storyboard-counter storyboard-counter-over" : "storyboard-counter"}>{counterText(count)}</span>
          </div>
          {tooLong && (
            <p className="storyboard-alert" role="alert">
              {overLimitMessage(count)}。超限时无法保存或智能分镜。
            </p>
          )}
          <div className="field">
            <label className="field-label" htmlFor="storyboard-style">
              画风
            </label>
            <StylePicker id="storyboard-style" value={project?.style_id ?? ""} styles={styles} onChange={chooseStyle} disabled={!loaded} />
            {loaded && !usableStyle && <p className="storyboard-hint storyboard-hint-warn">{NO_STYLE_HINT}</p>}
          </div>
          {video && (
            <div className="field">
              <span className="field-label">旁白音色</span>
              <VoicePicker label="旁白音色" value={project?.narrator_voice_id ?? null} catalog={catalog} onChange={chooseVoice} disabled={!loaded} />
            </div>
          )}
          <div className="field" role="group" aria-label={video ? "视频比例" : "图片比例"}>
            <span className="field-label">{video ? "视频比例" : "图片比例"}</span>
            <AspectRatioPicker
              value={fields.aspect_ratio}
              projectType={video ? "video" : "comic"}
              onChange={(ratio) => edit({ aspect_ratio: ratio }, false)}
            />
          </div>
          <div className="storyboard-split">
            <button
              type="button"
              className="btn btn-primary btn-block"
              disabled={splitRunning || !usableStyle || tooLong}
              onClick={() => void split()}
            >
              {splitRunning ? <span className="spinner storyboard-spinner" aria-hidden="true" /> : <SparklesIcon />}
              {splitButtonLabel(splitRunning)}
            </button>
            {savingHeader && <span className="storyboard-saving">保存中…</span>}
          </div>
          <p className="storyboard-hint">{SPLIT_HINT}</p>
        </section>
        <div className="storyboard-shots">
          <ShotColumn
            projectId={projectId}
            video={video}
            shots={shots}
            updateShots={updateShots}
            characters={characters}
            splitRunning={splitRunning}
            rewriteBusy={busyRewrite}
            rewriteTargetIds={rewrite?.shotIds ?? NO_TARGETS}
            moving={moving}
            setMoving={setMoving}
          />
        </div>
      </fieldset>
    </div>
  );
}

const WarningIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon width={20} height={20} {...props}>
    <path d="M12 3 2 20h20z" />
    <path d="M12 10v4M12 17h.01" />
  </Icon>
);
