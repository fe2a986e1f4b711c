// The data of the "换人设置" half of the replacement page: the replacement people and their dialogs
// state, the grey depth preview, the single submission of a short video and the polling of its
// cloud task, the prices and the export. The parts that show it are in replacement-settings-view.tsx;
// page.tsx builds the page core and places them.
import { useEffect, useLayoutEffect, useRef, useState } from "react";

import { ApiError, cloudToken, isCancelled, videoGenerationErrorMessage } from "../../../lib/api.ts";
import {
  exportReplacementVideo,
  listCharacters,
  prepareReplacementVideo,
  selectReplacementPeople,
  submitReplacementVideo,
} from "../../../lib/commands.ts";
import { listen } from "../../../lib/bridge.ts";
import { pollAfter } from "../../../lib/polling.ts";
import {
  cloudTaskPath,
  downloadReplacementResult,
  fetchTaskWithTimeout,
  loadReplacementPrices,
  priceFromTable,
  readCloudTask,
  replacementRequestPath,
  saveReplacementDraft,
} from "../../../lib/replace.ts";
import type { CloudTask, ProjectDraft, ReplacementPrices, Submission } from "../../../lib/replace-types.ts";
import { useConfirm, useToast } from "../../../lib/toast.ts";
import type { ReplacementPageCore, ReplacementSettings } from "./page-contract.ts";
import {
  canGenerate,
  draftPrice,
  draftWithPeople,
  freeSlots,
  isFailedShown,
  isLongVideo,
  libraryCandidates,
  planPersonRemoval,
  pollDelay,
  pollErrorText,
  priceConfirm,
  readProgress,
  removalConfirm,
  roundedSeconds,
  sameTaskId,
  storedTask,
  toggleSelection,
  withDepthVersion,
  withoutKeys,
  type DepthProgress,
  type LibraryCharacter,
} from "./replacement-settings-model.ts";

export interface ReplacementSettingsDeps {
  /** Starts the batch of a long video (useReplacementBatch). */
  startBatch(draft: ProjectDraft): Promise<void>;
}

/** What the parts of the settings half show, and the actions their buttons run. */
export interface ReplacementSettingsData extends ReplacementSettings {
  /** The page core of this render. */
  core: ReplacementPageCore;
  /** The grey preview under way, or null. */
  progress: DepthProgress | null;
  /** The price of the shown draft, or null while unknown. */
  price: number | null;
  pricesFailed: boolean;
  generateAllowed: boolean;
  failedShown: boolean;
  /** Why the task's status cannot be read now, or "". */
  pollError: string;
  exporting: boolean;
  library: { items: LibraryCharacter[]; failed: boolean; selection: string[] };
  assignmentOpen: boolean;
  /** Adds the people of the library `ids`, or of files the user picks (null). */
  addPeople(ids: string[] | null): void;
  removePerson(id: string | undefined): void;
  openLibrary(): void;
  closeLibrary(): void;
  toggleLibraryItem(id: string): void;
  setAssignmentOpen(open: boolean): void;
  runPrepare(): void;
  submitReplacement(): Promise<void>;
  exportResult(): Promise<void>;
  retryPrices(): void;
  retryPoll(): void;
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

export function useReplacementSettings(core: ReplacementPageCore, deps: ReplacementSettingsDeps): ReplacementSettingsData {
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
    // A failed save of an answer counts as a failed question.
    return pollAfter({
      ask: () => fetchTaskWithTimeout(cloudTaskPath(pollTaskId)),
      onAnswer: async (answer, running) => {
        const page = coreRef.current;
        const latest = page.latest();
        const stored = latest?.task;
        if (!latest || !stored || !sameTaskId(stored.id, pollTaskId) || !sameTaskId(answer.id, pollTaskId)) return null;
        setPollError("");
        if (answer.status !== stored.status) {
          const next: ProjectDraft = { ...latest, task: storedTask({ ...answer, id: stored.id }, stored.matchSourceDuration) };
          await saveReplacementDraft(page.projectId, next);
          if (!running() || coreRef.current.latest() !== latest) return null;
          coreRef.current.replaceShownDraft(next);
          if (answer.status === "completed") coreRef.current.setView("result");
        }
        return answer.status === "failed" || answer.status === "completed" ? null : pollDelay(0);
      },
      onFailure: (failure, failures) => {
        setPollError(pollErrorText(failure));
        return pollDelay(failures);
      },
    });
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

  return {
    core,
    prepareDepth,
    priceFor,
    resetForImport: () => {
      setLibraryOpen(false);
      setLibrarySelection([]);
      setPollError("");
    },
    libraryOpen,
    progress,
    price,
    pricesFailed,
    generateAllowed,
    failedShown,
    pollError,
    exporting,
    library: { items: libraryItems, failed: libraryFailed, selection: librarySelection },
    assignmentOpen,
    addPeople,
    removePerson,
    openLibrary,
    closeLibrary,
    toggleLibraryItem: (id) => setLibrarySelection((current) => toggleSelection(current, id)),
    setAssignmentOpen,
    runPrepare,
    submitReplacement,
    exportResult,
    retryPrices: () => setPricesRound((round) => round + 1),
    retryPoll: () => setPollRetryCounter((n) => n + 1),
  };
}
