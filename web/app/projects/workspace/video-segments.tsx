// The "视频分段" tab: the segment plan of the storyboard with one card per segment and its stored
// state, the model and resolution, the generation of every segment or of one, the jobs it follows
// (found again when the tab opens), playback and saving of finished segments, and the offer to
// rewrite an act that content review refused.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";

import { DownloadIcon } from "../../../components/PickerIcons.tsx";
import { ApiError, assetUrl, cloudToken, isCancelled, videoGenerationErrorMessage } from "../../../lib/api.ts";
import {
  exportVideoSegment,
  generateVideos,
  getJob,
  listActiveJobs,
  listShots,
  listVideoSegments,
  regenerateVideoSegment,
} from "../../../lib/commands.ts";
import { useLoadNumbers } from "../../../lib/current.ts";
import { everyMs, poll } from "../../../lib/polling.ts";
import { useToast } from "../../../lib/toast.ts";
import { CheckIcon, ClapperIcon, FilmIcon, RefreshIcon, WarningIcon } from "./video-icons.tsx";
import {
  DEFAULT_VIDEO_RESOLUTION,
  PROGRESS_UNREADABLE,
  REUSE_HINT,
  VIDEO_JOB_POLL_MS,
  VIDEO_MODELS,
  VIDEO_RESOLUTIONS,
  cardErrorBlock,
  cardErrorText,
  cardState,
  errorsAfterResults,
  everyGroupDone,
  failureMessage,
  groupHeading,
  isEndedJob,
  jobEndToast,
  loadVideoParams,
  mergeJobSnapshot,
  offersRewrite,
  planSegmentGroups,
  progressOf,
  progressText,
  progressTitle,
  replaceJob,
  rewriteLabel,
  shotCountCaption,
  startRefused,
  trackJob,
  trackedFrom,
  videoParamsKey,
  type CardIcon,
  type RewriteRequest,
  type SegmentGroup,
  type TrackedJob,
  type VideoModel,
  type VideoParams,
  type VideoSegmentView,
} from "./video-segments-model.ts";
import { errorText, type ShotView } from "./workspace-types.ts";
import "./video.css";

type StartKey = number | "batch";

function readParams(projectId: string): VideoParams {
  try {
    return loadVideoParams(localStorage.getItem(videoParamsKey(projectId)));
  } catch {
    return loadVideoParams(null);
  }
}

const NO_ERRORS: Readonly<Record<number, string>> = Object.freeze({});

export function VideoSegmentsPanel({
  projectId,
  onRewriteAct,
  rewriteBusy,
}: {
  projectId: string;
  onRewriteAct(request: RewriteRequest): void;
  rewriteBusy: boolean;
}) {
  const toast = useToast();
  const [shots, setShots] = useState<readonly ShotView[] | null>(null);
  const [segments, setSegments] = useState<readonly VideoSegmentView[]>([]);
  const [tracked, setTracked] = useState<readonly TrackedJob[]>([]);
  const [startingGroups, setStartingGroups] = useState<readonly number[]>([]);
  const [batchStarting, setBatchStarting] = useState(false);
  const [errors, setErrors] = useState<Readonly<Record<number, string>>>(NO_ERRORS);
  const [saving, setSaving] = useState<string | null>(null);
  const [params, setParams] = useState<VideoParams>(() => readParams(projectId));

  // What callbacks read: the latest values, not those of the render that made them.
  const alive = useRef(true);
  const polls = useRef(new Map<string, { stop: () => void; group: number | null }>());
  const startKeys = useRef(new Set<StartKey>());
  const segmentLoads = useLoadNumbers();
  const savingRef = useRef<string | null>(null);
  const paramsRef = useRef(params);
  const groups = useMemo(() => (shots === null ? null : planSegmentGroups(shots, segments)), [shots, segments]);
  const groupsRef = useRef(groups);
  useLayoutEffect(() => {
    paramsRef.current = params;
    groupsRef.current = groups;
  }, [params, groups]);

  const reloadSegments = useCallback(() => {
    const latest = segmentLoads.begin();
    listVideoSegments({ projectId }).then(
      (list) => {
        if (alive.current && latest()) setSegments(list);
      },
      () => undefined,
    );
  }, [projectId, segmentLoads]);

  const reloadShots = useCallback(() => {
    listShots({ projectId }).then(
      (list) => {
        if (alive.current) setShots(list);
      },
      () => {
        if (alive.current) setShots([]);
      },
    );
  }, [projectId]);

  const stopPolling = useCallback((jobId: string) => {
    polls.current.get(jobId)?.stop();
    polls.current.delete(jobId);
  }, []);

  /** Follows a video job every VIDEO_JOB_POLL_MS until it ends; a tick waits for an unanswered get_job. */
  const follow = useCallback(
    (job: TrackedJob) => {
      if (!alive.current || polls.current.has(job.id)) return;
      setTracked((current) => trackJob(current, job));
      let record = job;
      let readFailureShown = false;
      const stop = poll({
        ask: () => getJob({ jobId: job.id }),
        onAnswer: (snapshot) => {
          if (!alive.current) return;
          readFailureShown = false;
          record = mergeJobSnapshot(record, snapshot);
          const merged = record;
          setTracked((list) => replaceJob(list, merged));
          setErrors((map) => errorsAfterResults(map, snapshot.results));
          reloadSegments();
          if (isEndedJob(merged)) {
            stopPolling(job.id);
            const ending = jobEndToast(merged);
            toast[ending.type](ending.message);
          }
        },
        onFailure: (failure) => {
          if (!alive.current) return;
          reloadSegments();
          if (failure instanceof ApiError && failure.code === "not_found") {
            stopPolling(job.id);
            record = { ...record, status: "failed" };
            const lost = record;
            setTracked((list) => replaceJob(list, lost));
            toast.error(videoGenerationErrorMessage());
          } else if (!readFailureShown && !isCancelled(failure)) {
            readFailureShown = true;
            toast.info(PROGRESS_UNREADABLE);
          }
        },
        every: everyMs(VIDEO_JOB_POLL_MS),
      });
      polls.current.set(job.id, { stop, group: job.group_index });
    },
    [reloadSegments, stopPolling, toast],
  );

  // First display: shots, segments and the video jobs already running. Closing the tab stops
  // every poll and forgets the starts in flight; the jobs go on in the native core.
  useEffect(() => {
    alive.current = true;
    const following = polls.current;
    const keys = startKeys.current;
    reloadShots();
    reloadSegments();
    listActiveJobs({ projectId }).then(
      (jobs) => {
        for (const job of jobs) if (job.type === "video_generate") follow(trackedFrom(job));
      },
      () => undefined,
    );
    return () => {
      alive.current = false;
      for (const { stop } of following.values()) stop();
      following.clear();
      keys.clear();
    };
  }, [projectId, reloadShots, reloadSegments, follow]);

  const start = useCallback(
    async (target: StartKey) => {
      if (!alive.current || savingRef.current !== null) return;
      const polled = [...polls.current.values()].map((entry) => entry.group);
      if (startRefused(target, startKeys.current, polled)) return;
      const plan = groupsRef.current ?? [];
      const group = target === "batch" ? null : plan.find((entry) => entry.index === target);
      if (target !== "batch" && !group) return;
      if (target === "batch" && everyGroupDone(plan)) toast.info(REUSE_HINT);
      startKeys.current.add(target);
      if (target === "batch") {
        setBatchStarting(true);
        setErrors(NO_ERRORS);
      } else {
        setStartingGroups((list) => [...list, target]);
        setErrors((map) => {
          const next = { ...map };
          delete next[target];
          return next;
        });
      }
      const chosen = paramsRef.current;
      try {
        localStorage.setItem(videoParamsKey(projectId), JSON.stringify({ model: chosen.model, resolution: chosen.resolution }));
      } catch {
        // The choice is only remembered when storage allows it.
      }
      const args = { projectId, model: chosen.model, resolution: chosen.resolution, ...cloudToken() };
      try {
        const ticket =
          group == null
            ? await generateVideos(args)
            : await regenerateVideoSegment({
                ...args,
                groupIndex: group.index,
                shotIds: group.shots.map((shot) => shot.id),
              });
        if (alive.current) {
          follow({
            id: ticket.id,
            status: "running",
            total: ticket.total ?? 0,
            done: 0,
            failed: 0,
            group_index: group == null ? null : group.index,
            results: null,
            error: null,
          });
          reloadSegments();
        }
      } catch (failure) {
        if (alive.current) {
          reloadShots();
          if (!isCancelled(failure)) toast.error(videoGenerationErrorMessage(failureMessage(failure)));
        }
      } finally {
        startKeys.current.delete(target);
        if (alive.current) {
          if (target === "batch") setBatchStarting(false);
          else setStartingGroups((list) => list.filter((index) => index !== target));
        }
      }
    },
    [projectId, follow, reloadSegments, reloadShots, toast],
  );

  const regenerate = useCallback((index: number) => void start(index), [start]);

  const save = useCallback(
    async (segment: VideoSegmentView) => {
      if (savingRef.current !== null || segment.status !== "done" || (segment.storage_key ?? "").trim() === "") return;
      savingRef.current = segment.id;
      setSaving(segment.id);
      try {
        const path = await exportVideoSegment({ projectId, segmentId: segment.id });
        if (path !== null && path !== undefined) toast.success("视频分段已保存到：" + path);
      } catch (failure) {
        const message = errorText(failure, "操作失败");
        if (message !== "") toast.error(message);
      } finally {
        savingRef.current = null;
        if (alive.current) setSaving(null);
      }
    },
    [projectId, toast],
  );

  const chooseModel = useCallback((model: VideoModel, resolution?: string) => {
    setParams({ model, resolution: resolution ?? DEFAULT_VIDEO_RESOLUTION[model] });
  }, []);

  const progress = progressOf(tracked, startingGroups, batchStarting);
  const allDone = groups !== null && everyGroupDone(groups);
  const hasShots = groups !== null && groups.length > 0;

  return (
    <div className="video-segments">
      <div className="video-segments-head">
        <h2 className="workspace-card-title">视频分段（{groups?.length ?? 0}）</h2>
        <button
          type="button"
          className="btn btn-primary"
          disabled={progress.running || rewriteBusy || saving !== null || !hasShots}
          onClick={() => void start("batch")}
        >
          {progress.batchRunning ? <span className="spinner video-spinner" aria-hidden="true" /> : allDone ? <RefreshIcon /> : <ClapperIcon />}
          {progress.batchRunning ? "生成中…" : "批量生成"}
        </button>
      </div>

      <div className="video-models" role="group" aria-label="视频模型">
        {VIDEO_MODELS.map((model) => {
          const chosen = params.model === model.value;
          return (
            <div key={model.value} className={chosen ? "video-model video-model-chosen" : "video-model"}>
              <button
                type="button"
                className="video-model-label"
                aria-pressed={chosen}
                disabled={progress.batchRunning}
                onClick={() => chooseModel(model.value)}
              >
                {model.label}
              </button>
              <div className="video-model-pills">
                {VIDEO_RESOLUTIONS[model.value].map((resolution) => {
                  const on = chosen && params.resolution === resolution;
                  return (
                    <button
                      key={resolution}
                      type="button"
                      className={on ? "video-pill video-pill-chosen" : "video-pill"}
                      aria-pressed={on}
                      aria-label={`${model.label} ${resolution}`}
                      disabled={progress.batchRunning || !chosen}
                      onClick={() => chooseModel(model.value, resolution)}
                    >
                      {resolution}
                    </button>
                  );
                })}
              </div>
            </div>
          );
        })}
      </div>

      {progress.visible && (
        <div className={`panel-card video-progress video-progress-${progress.status}`} role="status" aria-label="分段生成进度">
          <div className="video-progress-top">
            {progress.status === "running" ? (
              <span className="spinner video-spinner" aria-hidden="true" />
            ) : progress.status === "done" ? (
              <CheckIcon />
            ) : (
              <WarningIcon />
            )}
            <div className="video-progress-words">
              <p className="video-progress-title">{progressTitle(progress)}</p>
              <p className="video-progress-text">{progressText(progress)}</p>
            </div>
            <span className="video-progress-percent">{progress.percent}%</span>
          </div>
          <div className="video-progress-bar">
            <div className="video-progress-fill" style={{ width: `${progress.percent}%` }} />
          </div>
        </div>
      )}

      {groups === null ? (
        <p className="video-empty">加载中…</p>
      ) : groups.length === 0 ? (
        <p className="video-empty">还没有分镜，先到「脚本分镜」Tab 完成智能分镜。</p>
      ) : (
        <div className="video-cards">
          {groups.map((group) => (
            <SegmentCard
              key={group.index}
              group={group}
              errorText={cardErrorText(group, errors)}
              busy={progress.busyGroups.has(group.index)}
              batchRunning={progress.batchRunning}
              rewriteBusy={rewriteBusy}
              savingThis={group.segment !== null && saving === group.segment.id}
              anySaving={saving !== null}
              onRegenerate={regenerate}
              onSave={save}
              onRewriteAct={onRewriteAct}
            />
          ))}
        </div>
      )}
    </div>
  );
}

function CardGlyph({ icon }: { icon: CardIcon }) {
  if (icon === "spinner") return <span className="spinner video-spinner" aria-hidden="true" />;
  if (icon === "check") return <CheckIcon />;
  if (icon === "warning") return <WarningIcon />;
  return <FilmIcon width={28} height={28} />;
}

interface CardProps {
  group: SegmentGroup;
  errorText: string | null;
  busy: boolean;
  batchRunning: boolean;
  rewriteBusy: boolean;
  savingThis: boolean;
  anySaving: boolean;
  onRegenerate(index: number): void;
  onSave(segment: VideoSegmentView): void;
  onRewriteAct(request: RewriteRequest): void;
}

const SegmentCard = memo(function SegmentCard({
  group,
  errorText,
  busy,
  batchRunning,
  rewriteBusy,
  savingThis,
  anySaving,
  onRegenerate,
  onSave,
  onRewriteAct,
}: CardProps) {
  const state = cardState(group);
  const heading = groupHeading(group);
  const errorBlock = cardErrorBlock(group, errorText);
  const rewrite = offersRewrite(group, errorText);
  const number = group.index + 1;
  const segment = group.segment;
  const status = segment?.status ?? "idle";
  return (
    <article className="panel-card video-card" data-group-index={group.index} data-status={status} aria-label={`第 ${number} 段`}>
      <header className="video-card-head">
        <span className="shot-badge">{number}</span>
        <div className="video-card-titles">
          <h3 className="video-card-title">
            {heading.title}
            {heading.detail !== "" && <small className="video-card-detail">{heading.detail}</small>}
          </h3>
          <p className="video-card-caption">{shotCountCaption(group.shots.length)}</p>
        </div>
      </header>
      <div className="video-card-actions">
        {state.chip && (
          <span className={`video-chip video-chip-${status}`}>
            {state.chip.icon && <CardGlyph icon={state.chip.icon} />}
            {state.chip.text}
          </span>
        )}
        {state.downloadable && segment && (
          <button
            type="button"
            className="icon-button video-download"
            title={`下载第 ${number} 段视频`}
            aria-label={`下载第 ${number} 段视频`}
            disabled={anySaving}
            onClick={() => onSave(segment)}
          >
            {savingThis ? <span className="spinner video-spinner" aria-hidden="true" /> : <DownloadIcon />}
          </button>
        )}
        <button
          type="button"
          className="btn btn-outline video-regenerate"
          title="读取最新分镜脚本，仅重新生成此段视频"
          aria-label={`重新生成第 ${number} 段视频`}
          disabled={batchRunning || rewriteBusy || busy || anySaving}
          onClick={() => onRegenerate(group.index)}
        >
          {busy ? <span className="spinner video-spinner" aria-hidden="true" /> : <RefreshIcon />}
          {busy ? "生成中…" : "重新生成"}
        </button>
      </div>
      {state.video !== null ? (
        <video className="video-card-player" controls preload="metadata" src={assetUrl(state.video)} />
      ) : (
        state.placeholder && (
          <div className={state.placeholder.failed ? "video-placeholder video-placeholder-failed" : "video-placeholder"}>
            <CardGlyph icon={state.placeholder.icon} />
            <p className="video-placeholder-text">{state.placeholder.text}</p>
            {state.placeholder.caption !== null && <p className="video-placeholder-caption">{state.placeholder.caption}</p>}
          </div>
        )
      )}
      {errorBlock && (
        <div className="video-card-error" role="alert">
          <p>{errorBlock.text}</p>
          {errorBlock.kept && <p>已保留原视频</p>}
        </div>
      )}
      {rewrite && (
        <div className="video-rewrite">
          <button
            type="button"
            className="btn btn-outline"
            disabled={rewriteBusy || busy}
            onClick={() => onRewriteAct({ groupIndex: group.index, shotIds: group.shots.map((shot) => shot.id), label: rewriteLabel(group) })}
          >
            <RefreshIcon />
            重新生成当前幕脚本
          </button>
          <p className="video-rewrite-hint">将前往脚本分镜，自动改写本幕并清除本幕角色选择，镜头数量保持不变。</p>
        </div>
      )}
    </article>
  );
});
