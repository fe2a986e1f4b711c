// The comic image tab: one batch job for every shot still without an image (its card kept until the
// tab is left, a running one found again on opening), and one card per shot with its own actions
// (generate, redraw, upload a replacement, pick from the shot's earlier images), which run one at a
// time per card and stay usable during a batch.
import { memo, useCallback, useEffect, useRef, useState, type ChangeEvent } from "react";

import { ImagePreview } from "../../../components/ImagePreview.tsx";
import { EnlargeIcon, SparklesIcon } from "../../../components/PickerIcons.tsx";
import { assetUrl, cloudToken, generationErrorMessage } from "../../../lib/api.ts";
import {
  generateBatch,
  generateShot,
  getJob,
  listActiveJobs,
  listShotImages,
  listShots,
  regenerateShot,
  selectShotImage,
  uploadShotImage,
} from "../../../lib/commands.ts";
import { useLoadNumbers } from "../../../lib/current.ts";
import { everyMs } from "../../../lib/polling.ts";
import { emitToast } from "../../../lib/toast.ts";
import {
  JOB_CARD_NAME,
  UPLOAD_ACCEPT,
  UPLOAD_TOO_LARGE,
  batchButtonLabel,
  clampPreview,
  generateLabel,
  historyButtonLabel,
  jobBarWidth,
  jobCardState,
  jobCardSubtitle,
  jobCardTitle,
  jobFailedSuffix,
  jobPercent,
  pollJob,
  previewEntries,
  regenerateLabel,
  runningBatch,
  shotBatchError,
  shotListHeading,
  snapshotOf,
  startingSnapshot,
  statusPill,
  uploadTooLarge,
  veilText,
  withReportedImage,
  withSelected,
  withoutResult,
  type BatchSnapshot,
  type CardAction,
} from "./comic-images-model.ts";
import { JOB_POLL_MS, SHOT_CARD_ATTRIBUTE, errorText, type ShotImageView, type ShotView } from "./workspace-types.ts";
import "./comic-images.css";

function showError(failure: unknown): void {
  const message = errorText(failure, "操作失败");
  if (message !== "") emitToast({ type: "error", message });
}

/** How far below and above the window a card's picture starts to load. */
const NEAR_MARGIN = "200px 0px";

// One observer for every card: a card's picture is asked for once the card comes near the window,
// and stays. The browser's own lazy loading reaches much further ahead than one screen.
const nearCallbacks = new WeakMap<Element, () => void>();
let nearObserver: IntersectionObserver | null = null;

function observeNear(element: Element, onNear: () => void): () => void {
  if (typeof IntersectionObserver === "undefined") {
    onNear();
    return () => undefined;
  }
  nearObserver ??= new IntersectionObserver(
    (entries) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        const callback = nearCallbacks.get(entry.target);
        nearCallbacks.delete(entry.target);
        nearObserver?.unobserve(entry.target);
        callback?.();
      }
    },
    { rootMargin: NEAR_MARGIN },
  );
  const observer = nearObserver;
  nearCallbacks.set(element, onNear);
  observer.observe(element);
  return () => {
    nearCallbacks.delete(element);
    observer.unobserve(element);
  };
}

/** Tells the tab that a shot shows a new chosen image. */
type ReportImage = (shotId: string, storageKey: string, imageCount: number) => void;

export function ImageWorkbenchPanel({ projectId }: { projectId: string }) {
  const [shots, setShots] = useState<ShotView[] | null>(null);
  const [snapshot, setSnapshot] = useState<BatchSnapshot | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  const stopPoll = useRef<(() => void) | null>(null);
  const listLoads = useLoadNumbers();
  /** A start under way: a second click before the button shows busy sends nothing. */
  const starting = useRef(false);

  const loadShots = useCallback(() => {
    const latest = listLoads.begin();
    listShots({ projectId }).then(
      (list) => {
        if (alive.current && latest()) setShots(Array.isArray(list) ? list : []);
      },
      () => {
        if (alive.current && latest()) setShots((current) => current ?? []);
      },
    );
  }, [projectId, listLoads]);

  const follow = useCallback(
    (jobId: string) => {
      stopPoll.current?.();
      setSnapshot(startingSnapshot(jobId));
      setBusy(true);
      stopPoll.current = pollJob({
        fetchJob: () => getJob({ jobId }),
        onSnapshot: (job) => setSnapshot(snapshotOf(job)),
        onEnd: () => {
          setBusy(false);
          loadShots();
        },
        onFailure: (failure) => {
          setBusy(false);
          loadShots();
          showError(failure);
        },
        every: everyMs(JOB_POLL_MS),
      });
    },
    [loadShots],
  );

  // Opening: the list, and a batch of the project still running.
  useEffect(() => {
    alive.current = true;
    loadShots();
    listActiveJobs({ projectId }).then(
      (jobs) => {
        const job = runningBatch(jobs);
        if (job && alive.current) follow(job.id);
      },
      () => undefined,
    );
    return () => {
      alive.current = false;
      stopPoll.current?.();
      stopPoll.current = null;
    };
  }, [projectId, loadShots, follow]);

  const startBatch = async () => {
    if (busy || starting.current) return;
    starting.current = true;
    setBusy(true);
    try {
      const ticket = await generateBatch({ projectId, body: { only_pending: true }, ...cloudToken() });
      if (alive.current) follow(ticket.id);
    } catch (failure) {
      if (!alive.current) return;
      setBusy(false);
      showError(failure);
    } finally {
      starting.current = false;
    }
  };

  const report = useCallback<ReportImage>((shotId, storageKey, imageCount) => {
    setSnapshot((current) => withoutResult(current, shotId));
    setShots((current) => (current ? withReportedImage(current, shotId, storageKey, imageCount) : current));
  }, []);

  const count = shots?.length ?? 0;
  return (
    <section className="comic-images" aria-label="生图工作台">
      <div className="comic-images-header">
        <h2 className="comic-images-heading">{shotListHeading(count)}</h2>
        <button type="button" className="btn btn-primary" disabled={busy || count === 0} onClick={() => void startBatch()}>
          {busy ? <span className="spinner comic-images-spinner" aria-hidden="true" /> : <SparklesIcon />}
          {batchButtonLabel(busy)}
        </button>
      </div>
      {snapshot && <JobCard snapshot={snapshot} />}
      {shots === null ? (
        <p className="comic-images-note">加载中…</p>
      ) : shots.length === 0 ? (
        <p className="comic-images-note">还没有分镜，先到「脚本分镜」Tab 拆分脚本。</p>
      ) : (
        <ol className="comic-images-list">
          {shots.map((shot) => (
            <ShotImageCard key={shot.id} shot={shot} batchError={shotBatchError(snapshot, shot.id)} onReport={report} />
          ))}
        </ol>
      )}
      <p className="comic-images-footer">登录后由平台生图</p>
    </section>
  );
}

function JobCard({ snapshot }: { snapshot: BatchSnapshot }) {
  const state = jobCardState(snapshot);
  const suffix = jobFailedSuffix(snapshot);
  return (
    <div className={`comic-job comic-job-${state}`} role="status">
      <div className="comic-job-top">
        <div>
          <p className="comic-job-title">
            <span>{jobCardTitle(snapshot)}</span>
            {suffix && <span className="comic-job-suffix">{suffix}</span>}
          </p>
          <p className="comic-job-subtitle">
            {JOB_CARD_NAME}
            {jobCardSubtitle(snapshot)}
          </p>
        </div>
        <span className="comic-job-percent">{jobPercent(snapshot)}%</span>
      </div>
      <div
        className="comic-job-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={jobPercent(snapshot)}
        aria-label={JOB_CARD_NAME}
      >
        <div className="comic-job-bar" style={{ width: `${jobBarWidth(snapshot)}%` }} />
      </div>
    </div>
  );
}

interface CardProps {
  shot: ShotView;
  /** The batch error of this shot ("" for an error without text), or none. */
  batchError: string | null;
  onReport: ReportImage;
}

const ShotImageCard = memo(function ShotImageCard({ shot, batchError, onReport }: CardProps) {
  const [action, setAction] = useState<CardAction | null>(null);
  const [history, setHistory] = useState<ShotImageView[] | null>(null);
  const [preview, setPreview] = useState<number | null>(null);
  const [near, setNear] = useState(false);
  const cardElement = useRef<HTMLLIElement>(null);
  const running = useRef(false);
  const alive = useRef(true);
  const fileInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    const element = cardElement.current;
    if (!element || near) return;
    return observeNear(element, () => setNear(true));
  }, [near]);

  /** Runs one action of this card; a second one while it runs is ignored. */
  const run = async (kind: CardAction, work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setAction(kind);
    try {
      await work();
    } catch (failure) {
      if (alive.current) showError(failure);
    } finally {
      running.current = false;
      if (alive.current) setAction(null);
    }
  };

  const generate = (kind: "generate" | "regenerate") =>
    void run(kind, async () => {
      const image = await (kind === "generate" ? generateShot : regenerateShot)({
        shotId: shot.id,
        body: {},
        ...cloudToken(),
      });
      if (!alive.current) return;
      onReport(shot.id, image.storage_key, shot.image_count + 1);
      setHistory(null);
    });

  const upload = (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Reset, so that the same file can be chosen again.
    event.target.value = "";
    if (!file || running.current) return;
    if (uploadTooLarge(file.size)) {
      emitToast({ type: "error", message: UPLOAD_TOO_LARGE });
      return;
    }
    void run("upload", async () => {
      const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
      const image = await uploadShotImage({ shotId: shot.id, bytes, filename: file.name });
      if (!alive.current) return;
      onReport(shot.id, image.storage_key, shot.image_count + 1);
      setHistory(null);
    });
  };

  const toggleHistory = () => {
    if (running.current) return;
    if (history !== null) {
      setHistory(null);
      return;
    }
    void run("history", async () => {
      const images = await listShotImages({ shotId: shot.id });
      if (alive.current) setHistory(Array.isArray(images) ? images : []);
    });
  };

  const entries = previewEntries(history, shot.selected_image_storage_key);
  const shown = clampPreview(preview, entries.length);
  const canSelect = history !== null && history.length > 0;

  const select = (index: number) => {
    const image = entries[index]?.image;
    if (!image) return;
    void run("select", async () => {
      await selectShotImage({ shotId: shot.id, imageId: image.id });
      if (!alive.current) return;
      setHistory((current) => (current ? withSelected(current, image.id) : current));
      onReport(shot.id, image.storage_key, shot.image_count);
      setPreview(null);
    });
  };

  const closePreview = useCallback(() => setPreview(null), []);
  const selectedUrl = assetUrl(shot.selected_image_storage_key);
  const veil = veilText(action);
  const working = action !== null;
  const attributes = { [SHOT_CARD_ATTRIBUTE]: shot.id };

  return (
    <li ref={cardElement} className="comic-shot" {...attributes}>
      <div className="comic-shot-main">
        <div className="comic-shot-picture">
          {selectedUrl ? (
            <button type="button" className="comic-shot-open" aria-label="查看大图" onClick={() => setPreview(0)}>
              {near && <img src={selectedUrl} alt={`分镜 ${shot.index + 1}`} loading="lazy" decoding="async" />}
              <span className="comic-shot-enlarge" aria-hidden="true">
                <EnlargeIcon />
              </span>
            </button>
          ) : (
            <span className="comic-shot-empty">待生成</span>
          )}
          {veil && (
            <span className="comic-shot-veil">
              <span className="spinner" aria-hidden="true" />
              {veil}
            </span>
          )}
        </div>
        <div className="comic-shot-body">
          <div className="comic-shot-meta">
            <span className="comic-shot-badge">{shot.index + 1}</span>
            <span className={shot.selected_image_storage_key ? "comic-shot-pill comic-shot-pill-done" : "comic-shot-pill"}>{statusPill(shot)}</span>
          </div>
          <p className="comic-shot-content">{shot.content.trim() === "" ? "（空内容）" : shot.content}</p>
          {batchError !== null && (
            <p className="comic-shot-error" role="alert">
              {generationErrorMessage(batchError)}
            </p>
          )}
          <div className="comic-shot-actions">
            <button type="button" className="btn btn-outline" disabled={working} onClick={() => generate("generate")}>
              {generateLabel(action)}
            </button>
            <button
              type="button"
              className="btn btn-outline"
              disabled={working || !shot.selected_image_storage_key}
              onClick={() => generate("regenerate")}
            >
              {regenerateLabel(action)}
            </button>
            <button type="button" className="btn btn-outline" disabled={working} onClick={() => fileInput.current?.click()}>
              上传替换
            </button>
            <input ref={fileInput} type="file" accept={UPLOAD_ACCEPT} hidden onChange={upload} />
            <button
              type="button"
              className="btn btn-outline"
              disabled={working || shot.image_count === 0}
              aria-expanded={history !== null}
              onClick={toggleHistory}
            >
              {historyButtonLabel(shot.image_count)}
            </button>
          </div>
        </div>
      </div>
      {history !== null && (
        <div className="comic-shot-history">
          <p className="comic-shot-history-title">抽卡历史（点击预览，可在大图中选用）</p>
          {history.length === 0 ? (
            <p className="comic-shot-history-empty">暂无</p>
          ) : (
            <div className="comic-shot-history-grid">
              {history.map((image, index) => (
                <button
                  key={image.id}
                  type="button"
                  className={image.is_selected ? "thumb-button thumb-button-selected comic-shot-thumb" : "thumb-button comic-shot-thumb"}
                  aria-label={`历史图片 ${index + 1}`}
                  aria-pressed={image.is_selected}
                  onClick={() => setPreview(index)}
                >
                  <img src={assetUrl(image.storage_key)} alt="" loading="lazy" decoding="async" />
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      {shown !== null && (
        <ImagePreview
          images={entries.map((entry) => ({ url: assetUrl(entry.key) ?? "" }))}
          index={shown}
          onClose={closePreview}
          onIndex={setPreview}
          onSelect={canSelect && action === null ? select : undefined}
        />
      )}
    </li>
  );
});
