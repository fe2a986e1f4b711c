// The "换人设置" half of the replacement page: the replacement people and their dialogs, the grey
// depth preview, the single submission of a short video and the polling of its cloud task, the
// result player and the export. page.tsx builds the page core and places the parts returned here.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

import { PickerDialog } from "../../../components/PickerDialog.tsx";
import { DownloadIcon, UploadIcon } from "../../../components/PickerIcons.tsx";
import { ApiError, assetUrl, cloudToken, isCancelled, videoGenerationErrorMessage } from "../../../lib/api.ts";
import {
  exportReplacementVideo,
  listCharacters,
  prepareReplacementVideo,
  selectReplacementPeople,
  submitReplacementVideo,
} from "../../../lib/commands.ts";
import { listen } from "../../../lib/bridge.ts";
import {
  cloudTaskPath,
  downloadReplacementResult,
  fetchTaskWithTimeout,
  loadReplacementPrices,
  MAX_PERSON_IMAGES,
  priceFromTable,
  readCloudTask,
  replacementRequestPath,
  saveReplacementDraft,
} from "../../../lib/replace.ts";
import { Replace } from "../../../lib/replace-icon.tsx";
import type { CloudTask, ProjectDraft, ReplacementPrices, Submission } from "../../../lib/replace-types.ts";
import { useConfirm, useToast } from "../../../lib/toast.ts";
import { CheckIcon, FilmIcon } from "../workspace/video-icons.tsx";
import type { ReplacementPageCore, ReplacementSettings } from "./page-contract.ts";
import { ReplacementResultPlayer, ReplacementVideoPlayer } from "./replacement-player.tsx";
import {
  canGenerate,
  depthFileName,
  draftPrice,
  draftWithPeople,
  freeSlots,
  hintText,
  isFailedShown,
  isLongVideo,
  libraryCandidates,
  libraryItemState,
  mainButtonSpins,
  mainButtonText,
  peopleInUse,
  personImageName,
  personUsage,
  planPersonRemoval,
  pollDelay,
  pollErrorText,
  priceConfirm,
  priceText,
  PRICES_UNAVAILABLE,
  progressText,
  readProgress,
  reassignInOrder,
  removalConfirm,
  resultSecondsText,
  roundedSeconds,
  sameTaskId,
  setTrackPerson,
  shotTrackChoices,
  statusLine,
  storedTask,
  toggleSelection,
  trackChoiceLabel,
  usageText,
  withDepthVersion,
  withoutKeys,
  type DepthProgress,
  type LibraryCharacter,
} from "./replacement-settings-model.ts";
import "./replacement-settings.css";

export interface ReplacementSettingsDeps {
  /** Starts the batch of a long video (useReplacementBatch). */
  startBatch(draft: ProjectDraft): Promise<void>;
}

const SUBMIT_UNKNOWN_MESSAGE = "暂时无法确认提交结果，请稍后重试";
const EXPORT_FAILED = "导出失败，请重试。";

function submitUnknown(): ApiError {
  return new ApiError(0, SUBMIT_UNKNOWN_MESSAGE, "replacement_submit_unknown");
}

/** The cloud task of a request made before: null when the cloud never received it (404). */
async function lookUpRequest(requestId: string): Promise<CloudTask | null> {
  try {
    return await fetchTaskWithTimeout(replacementRequestPath(requestId));
  } catch (failure) {
    if (failure instanceof ApiError && failure.status === 404) return null;
    if (isCancelled(failure)) throw failure;
    throw submitUnknown();
  }
}

export function useReplacementSettings(core: ReplacementPageCore, deps: ReplacementSettingsDeps): ReplacementSettings {
  const toast = useToast();
  const confirm = useConfirm();
  const [prices, setPrices] = useState<ReplacementPrices | null>(null);
  const [pricesFailed, setPricesFailed] = useState(false);
  const [pricesRound, setPricesRound] = useState(0);
  const [libraryOpen, setLibraryOpen] = useState(false);
  const [libraryItems, setLibraryItems] = useState<LibraryCharacter[]>([]);
  const [libraryFailed, setLibraryFailed] = useState(false);
  const [librarySelection, setLibrarySelection] = useState<string[]>([]);
  const [assignmentOpen, setAssignmentOpen] = useState(false);
  const [progress, setProgress] = useState<DepthProgress | null>(null);
  const [pollError, setPollError] = useState("");
  const [pollRetryCounter, setPollRetryCounter] = useState(0);
  const [exporting, setExporting] = useState(false);
  const exportingNow = useRef(false);

  // The polling reads the page core of the latest render, not that of the render it started in.
  const coreRef = useRef(core);
  useLayoutEffect(() => {
    coreRef.current = core;
  });

  const { projectId, derived } = core;
  const draft = core.draft;
  const actionRunning = core.action !== "";

  // Prices of the signed-in account, read with the page and again on request; never cached.
  useEffect(() => {
    let current = true;
    loadReplacementPrices().then(
      (answer) => {
        if (!current) return;
        setPrices(answer);
        setPricesFailed(false);
      },
      () => {
        if (!current) return;
        setPrices(null);
        setPricesFailed(true);
      },
    );
    return () => {
      current = false;
    };
  }, [core.userId, pricesRound]);

  const priceFor = (seconds: number) => priceFromTable(prices, seconds);
  const price = draftPrice(draft, priceFor);
  const generateAllowed = canGenerate({
    draft,
    actionRunning,
    taskRunning: derived.taskRunning,
    unsaved: core.unsaved,
    busy: derived.busy,
    price,
    hasMarks: derived.hasMarks,
    depthReady: derived.depthReady,
  });
  const failedShown = isFailedShown(draft, core.errorText);

  // ---------------------------------------------------------------------------------------------
  // People.

  const addPeople = (ids: string[] | null) => {
    const d = core.latest();
    if (!d || derived.peopleLocked || freeSlots(d) === 0) return;
    void core.runAction("person", async () => {
      const added = await selectReplacementPeople({
        projectId,
        characterIds: ids,
      });
      if (!added || added.length === 0) return;
      if (core.mounted()) {
        setLibraryOpen(false);
        setLibrarySelection([]);
      }
      await core.saveDraft(draftWithPeople(d, added));
    });
  };

  const removePerson = (id: string | undefined) => {
    const d = core.latest();
    if (!d || derived.peopleLocked) return;
    const removal = planPersonRemoval(d, id);
    if (!removal) return;
    void core.runAction("person", async () => {
      if (removal.affected > 0 && !(await confirm(removalConfirm(removal)))) return;
      if (!core.mounted()) return;
      await core.saveDraft(removal.draft);
    });
  };

  const openLibrary = () => {
    setLibrarySelection([]);
    setLibraryFailed(false);
    setLibraryOpen(true);
    void core.runAction("library", async () => {
      try {
        const characters = await listCharacters({});
        if (core.mounted()) setLibraryItems(libraryCandidates(characters));
      } catch (failure) {
        if (core.mounted()) setLibraryFailed(true);
        throw failure;
      }
    });
  };

  const closeLibrary = () => {
    setLibraryOpen(false);
    setLibrarySelection([]);
    core.setErrorText("");
  };

  // ---------------------------------------------------------------------------------------------
  // Grey preview.

  /** Makes the grey preview of `draft`; the listener is in place before the command starts. */
  const prepareDepth = async (target: ProjectDraft): Promise<ProjectDraft> => {
    const operationId = crypto.randomUUID();
    setProgress({ stage: "loading", frames: 0, total: target.clip.frames });
    let stop: (() => void) | undefined;
    try {
      await core.saveDraft(withDepthVersion(target, undefined));
      stop = await listen("video-replacement-progress-" + operationId, (event) => {
        const next = readProgress(event.payload);
        if (next && core.mounted()) setProgress(next);
      });
      await prepareReplacementVideo({
        draftId: target.clip.id,
        shots: target.shots,
        personCount: target.people.length,
        operationId,
      });
    } finally {
      stop?.();
      if (core.mounted()) setProgress(null);
    }
    const next = withDepthVersion(core.latest() ?? target, operationId);
    await core.saveDraft(next);
    if (core.mounted()) core.setView("depth");
    return next;
  };

  const runPrepare = () => {
    const d = core.latest();
    if (!d || !derived.hasMarks) return;
    void core.runAction("prepare", () => prepareDepth(d));
  };

  // ---------------------------------------------------------------------------------------------
  // Single submission.

  /** Submits `d` once: the request id is stored before anything is sent, and a retry looks it up first. */
  const submitSingle = async (d: ProjectDraft, confirmedPrice: number | null) => {
    let r = d;
    if (!d.submission && d.depthVersion === undefined) {
      r = await prepareDepth(d);
      if (!core.mounted()) return;
    }
    const retry = r.submission !== undefined;
    const s: Submission = r.submission ?? {
      id: crypto.randomUUID(),
      duration: roundedSeconds(r),
      price: confirmedPrice ?? 0,
      matchSourceDuration: true,
    };
    const n: ProjectDraft = { ...withoutKeys(r, "submission"), duration: s.duration };
    await core.saveDraft({ ...n, submission: s });
    try {
      let task = retry ? await lookUpRequest(s.id) : null;
      if (!task) {
        const answer = await submitReplacementVideo({
          projectId,
          requestId: s.id,
          duration: s.duration,
          expectedPrice: s.price,
          ...cloudToken(),
        });
        try {
          task = readCloudTask(answer);
        } catch {
          // Accepted, but the answer does not say which task: keep the request to look it up.
          throw submitUnknown();
        }
      }
      if (core.mounted()) setPollError("");
      await core.saveDraft({ ...n, task: storedTask(task, s.matchSourceDuration) });
      if (core.mounted()) core.setView(task.status === "completed" ? "result" : "depth");
    } catch (failure) {
      const code = failure instanceof ApiError ? failure.code : undefined;
      if (code === "cancelled" || code === "replacement_submit_unknown") throw failure;
      await core.saveDraft(withDepthVersion(n, code === "replacement_preview_outdated" ? undefined : n.depthVersion));
      // A refused price shows the current one at the next try, which asks again.
      if (core.mounted()) setPricesRound((round) => round + 1);
      if (failure instanceof ApiError && code === "video_provider_error") {
        throw new ApiError(failure.status, videoGenerationErrorMessage(failure.message), code);
      }
      throw failure;
    }
  };

  const submitReplacement = async () => {
    let d = core.latest();
    if (!d || !generateAllowed || price === null || price === 0) return;
    if (isLongVideo(d) && !d.submission) {
      await deps.startBatch(d);
      return;
    }
    let confirmedPrice: number | null = null;
    if (!d.submission) {
      // A new paid submission: ask first, naming the price that is then sent.
      confirmedPrice = price;
      if (!(await confirm(priceConfirm(price)))) return;
      if (!core.mounted() || core.actionRunning()) return;
      d = core.latest();
      if (!d) return;
    }
    const target = d;
    await core.runAction("submit", () => submitSingle(target, confirmedPrice));
  };

  // ---------------------------------------------------------------------------------------------
  // Polling the single task.

  const task = draft?.task;
  const pollTaskId = task?.id;
  const pollStatus = task?.status;
  const pollLocal = task?.localResult === true;
  const submissionPending = draft?.submission !== undefined;

  useEffect(() => {
    if (pollTaskId === undefined || pollLocal || submissionPending || pollStatus === "failed" || pollStatus === "completed") {
      return;
    }
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let failures = 0;

    const poll = async () => {
      try {
        const answer = await fetchTaskWithTimeout(cloudTaskPath(pollTaskId));
        if (stopped) return;
        const page = coreRef.current;
        const latest = page.latest();
        const stored = latest?.task;
        if (!latest || !stored || !sameTaskId(stored.id, pollTaskId) || !sameTaskId(answer.id, pollTaskId)) return;
        failures = 0;
        setPollError("");
        if (answer.status !== stored.status) {
          const next: ProjectDraft = { ...latest, task: storedTask({ ...answer, id: stored.id }, stored.matchSourceDuration) };
          await saveReplacementDraft(page.projectId, next);
          if (stopped || coreRef.current.latest() !== latest) return;
          coreRef.current.replaceShownDraft(next);
          if (answer.status === "completed") coreRef.current.setView("result");
        }
        if (answer.status === "failed" || answer.status === "completed") return;
      } catch (failure) {
        if (stopped) return;
        failures += 1;
        setPollError(pollErrorText(failure));
      }
      if (!stopped) timer = setTimeout(() => void poll(), pollDelay(failures));
    };

    void poll();
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [pollTaskId, pollStatus, pollLocal, submissionPending, pollRetryCounter]);

  // ---------------------------------------------------------------------------------------------
  // Export.

  const exportResult = async () => {
    const d = core.latest();
    const done = d?.task;
    if (!d || !done || done.status !== "completed" || exportingNow.current) return;
    exportingNow.current = true;
    setExporting(true);
    const session = core.stale;
    try {
      if (!done.localResult) await downloadReplacementResult(d.clip.id, done.id, done.matchSourceDuration ?? false);
      if (!core.mounted() || session()) return;
      const saved = await exportReplacementVideo({
        projectId,
        draftId: d.clip.id,
        taskId: done.id,
      });
      if (saved && core.mounted()) toast.success("换人成片已导出");
    } catch (failure) {
      if (!isCancelled(failure)) {
        toast.error(failure instanceof Error && failure.message !== "" ? failure.message : EXPORT_FAILED);
      }
    } finally {
      exportingNow.current = false;
      if (core.mounted()) setExporting(false);
    }
  };

  // ---------------------------------------------------------------------------------------------
  // Parts placed by the page.

  const clip = draft?.clip;
  const currentView = derived.currentView;
  const people = draft?.people ?? [];
  const slots = freeSlots(draft);

  const previewRow =
    core.sourceAvailable && (currentView !== "result" || progress !== null) ? (
      <div className="replacement-preview-row">
        <button
          type="button"
          className="btn btn-outline"
          disabled={actionRunning || derived.busy || !derived.hasMarks || core.unsaved}
          onClick={runPrepare}
        >
          {core.action === "prepare" ? <span className="spinner replacement-spinner" aria-hidden="true" /> : <FilmIcon />}
          {derived.depthReady ? "重新生成灰度预览" : "生成灰度预览"}
        </button>
        <span className="replacement-muted">可选，用于检查追踪范围</span>
        {progress && (
          <div className="replacement-progress" role="status">
            <span>{progressText(progress)}</span>
            <progress max={progress.total} value={progress.frames} aria-label="灰度预览进度" />
          </div>
        )}
      </div>
    ) : null;

  const depthSrc =
    clip && draft?.depthVersion !== undefined
      ? (() => {
          const url = assetUrl(depthFileName(clip.id));
          return url && url + "?v=" + encodeURIComponent(draft.depthVersion ?? "");
        })()
      : undefined;

  const panels = (
    <>
      {derived.depthReady && clip && (
        <div className="replacement-panel" hidden={currentView !== "depth"}>
          <ReplacementVideoPlayer key={draft?.depthVersion} src={depthSrc} clip={clip} active={currentView === "depth"} label="灰度参考视频" />
        </div>
      )}
      {derived.completed && clip && task?.id && (
        <div className="replacement-panel" hidden={currentView !== "result"}>
          <ReplacementResultPlayer
            key={clip.id + ":" + task.id}
            clip={clip}
            taskId={task.id}
            active={currentView === "result"}
            matchSourceDuration={task.matchSourceDuration}
            assembled={task.localResult === true}
            resultFrames={task.resultFrames}
          />
        </div>
      )}
    </>
  );

  const exportButton = derived.completed ? (
    <button type="button" className="btn btn-outline" disabled={exporting} onClick={() => void exportResult()}>
      {exporting ? <span className="spinner replacement-spinner" aria-hidden="true" /> : <DownloadIcon />}
      {exporting ? "导出中…" : "导出成片"}
    </button>
  ) : null;

  const libraryDialog =
    libraryOpen && !derived.busy ? (
      <PickerDialog title="从角色库选择" saving={core.action === "person"} onClose={closeLibrary}>
        <div className="replacement-dialog-body">
          {core.errorText !== "" && (
            <p className="replacement-alert" role="alert">
              {core.errorText}
            </p>
          )}
          {core.action === "library" && <span className="spinner" aria-label="正在读取角色库" />}
          {libraryFailed ? (
            <button type="button" className="btn btn-outline" onClick={openLibrary}>
              重新读取角色库
            </button>
          ) : core.action !== "library" && libraryItems.length === 0 ? (
            <p className="replacement-muted">角色库暂无已保存的人物参考图。</p>
          ) : (
            <div className="replacement-library">
              {libraryItems.map((item) => {
                const state = libraryItemState(item.id, librarySelection, people, slots, derived.peopleLocked);
                return (
                  <button
                    key={item.id}
                    type="button"
                    className="replacement-library-item"
                    aria-pressed={state.selected || state.added}
                    disabled={state.disabled}
                    onClick={() => setLibrarySelection((current) => toggleSelection(current, item.id))}
                  >
                    <img src={assetUrl(item.primary_image?.storage_key)} alt="" />
                    <span>{item.name}</span>
                    {(state.selected || state.added) && <CheckIcon className="replacement-library-check" />}
                  </button>
                );
              })}
            </div>
          )}
          {librarySelection.length > 0 && (
            <button type="button" className="btn btn-primary" disabled={derived.peopleLocked} onClick={() => addPeople(librarySelection)}>
              {"添加 " + librarySelection.length + " 个角色"}
            </button>
          )}
        </div>
      </PickerDialog>
    ) : null;

  const assignmentDialog =
    assignmentOpen && draft ? (
      <PickerDialog title="调整角色分配" onClose={() => setAssignmentOpen(false)}>
        <div className="replacement-dialog-body">
          <p className="replacement-muted">自动分配按参考图顺序，从前往后轮流应用。你可以单独修改任一镜头的人物。</p>
          {draft.shots.map((shot, index) => {
            if (shot.marks.length === 0) return null;
            const choices = shotTrackChoices(shot);
            return (
              <div key={index} className="replacement-assignment-shot">
                <span>{"镜头 " + (index + 1)}</span>
                {choices.map((choice) => (
                  <label key={choice.track}>
                    <span>{trackChoiceLabel(choices.length, choice.track)}</span>
                    <select
                      aria-label={"镜头 " + (index + 1) + "，人物 " + choice.track + " 的替换角色"}
                      value={choice.person}
                      disabled={derived.peopleLocked}
                      onChange={(event) => {
                        const person = Number(event.target.value);
                        const latest = core.latest();
                        if (!latest || derived.peopleLocked || person < 1 || person > latest.people.length) return;
                        core.editDraft({
                          shots: setTrackPerson(latest.shots, index, choice.track, person),
                          depthVersion: undefined,
                        });
                      }}
                    >
                      {draft.people.map((person, k) => (
                        <option key={k} value={k + 1}>
                          {person.name}
                        </option>
                      ))}
                    </select>
                  </label>
                ))}
              </div>
            );
          })}
          <button
            type="button"
            className="btn btn-outline"
            disabled={derived.peopleLocked}
            onClick={() => {
              const latest = core.latest();
              if (latest) core.editDraft({ shots: reassignInOrder(latest.shots), depthVersion: undefined });
            }}
          >
            按顺序重新分配
          </button>
        </div>
      </PickerDialog>
    ) : null;

  const buttonState = {
    action: core.action,
    progressShown: progress !== null,
    taskRunning: derived.taskRunning,
    submissionPending,
  };
  const hint = hintText({
    draft,
    sourceAvailable: core.sourceAvailable,
    busy: derived.busy,
    actionRunning,
    hasMarks: derived.hasMarks,
    depthReady: derived.depthReady,
  });
  const status = statusLine(task, failedShown);
  const inUse = peopleInUse(draft);

  const settingsCard = (segmentList: ReactNode) => (
    <section className="panel-card replacement-settings" aria-label="换人设置">
      <h2 className="replacement-settings-title">换人设置</h2>

      <div className="replacement-section" id="replacement-person">
        <div className="replacement-section-heading">
          <h3>替换角色</h3>
          <span className="replacement-muted">{people.length + "/" + MAX_PERSON_IMAGES + " 张"}</span>
        </div>
        {draft && people.length > 0 ? (
          <ul className="replacement-people">
            {people.map((person, index) => (
              <li key={person.id ?? "person-" + index} className="replacement-person">
                <img src={assetUrl(personImageName(draft.clip.id, person))} alt={person.name} />
                <span className="replacement-person-text">
                  <span>{person.name}</span>
                  {derived.markedShots > 0 && <span className="replacement-muted">{usageText(personUsage(draft.shots, index + 1))}</span>}
                </span>
                <button
                  type="button"
                  className="icon-button"
                  title={"移除 " + person.name}
                  aria-label={"移除角色 " + (index + 1) + "，" + person.name}
                  disabled={derived.peopleLocked}
                  onClick={() => removePerson(person.id)}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <p className="replacement-muted">{draft ? "上传角色图，或从角色库选择。" : "导入参考视频后可添加角色。"}</p>
        )}
        {slots > 0 && (
          <div className="replacement-actions">
            <button type="button" className="btn btn-outline" disabled={derived.peopleLocked} onClick={openLibrary}>
              从角色库选择
            </button>
            <button type="button" className="btn btn-outline" disabled={derived.peopleLocked} onClick={() => addPeople(null)}>
              {core.action === "person" ? <span className="spinner replacement-spinner" aria-hidden="true" /> : <UploadIcon />}
              上传图片
            </button>
          </div>
        )}
        {people.length >= 2 && derived.markedShots > 0 && (
          <button type="button" className="btn btn-outline" disabled={derived.peopleLocked} onClick={() => setAssignmentOpen(true)}>
            调整分配
          </button>
        )}
      </div>

      <div className="replacement-section">
        <div className="replacement-row">
          <span>成片时长</span>
          <span>{resultSecondsText(draft)}</span>
        </div>
        {draft && <p className="replacement-muted">沿用原视频音轨。</p>}
      </div>

      {segmentList}

      {derived.markedShots > 0 && inUse > 0 && <p className="replacement-muted">{derived.markedShots + " 个镜头使用 " + inUse + " 个角色"}</p>}

      {pricesFailed ? (
        <div className="replacement-row">
          <span className="replacement-alert">{PRICES_UNAVAILABLE}</span>
          <button type="button" className="btn btn-outline" onClick={() => setPricesRound((round) => round + 1)}>
            重新读取价格
          </button>
        </div>
      ) : (
        draft &&
        price !== null && (
          <div className="replacement-row">
            <span>费用</span>
            <span>{priceText(price)}</span>
          </div>
        )
      )}

      <button type="button" className="btn btn-primary btn-block" disabled={!generateAllowed} onClick={() => void submitReplacement()}>
        {mainButtonSpins(buttonState) ? <span className="spinner replacement-spinner" aria-hidden="true" /> : <Replace />}
        {mainButtonText(buttonState)}
      </button>

      {hint && <p className="replacement-muted">{hint}</p>}

      {(status || pollError !== "") && (
        <div className="replacement-status" role="status">
          {status && (
            <span className={"replacement-status-line" + (status.failed ? " replacement-status-failed" : "")}>
              {status.done && <CheckIcon />}
              {status.text}
            </span>
          )}
          {failedShown && <span>{videoGenerationErrorMessage(task?.error, core.errorText)}</span>}
          {pollError !== "" && (
            <>
              <span>{pollError}</span>
              <button type="button" className="btn btn-outline" onClick={() => setPollRetryCounter((n) => n + 1)}>
                重试查询
              </button>
            </>
          )}
        </div>
      )}

      {libraryDialog}
      {assignmentDialog}
    </section>
  );

  return {
    prepareDepth,
    priceFor,
    resetForImport: () => {
      setLibraryOpen(false);
      setLibrarySelection([]);
      setPollError("");
    },
    settingsCard,
    previewRow,
    panels,
    exportButton,
    libraryOpen,
  };
}
