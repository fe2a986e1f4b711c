// One run of a long video's batch, outside React: the scheduler (at most 10 segments in flight, a
// queue that takes retries while the run lasts), the work of one segment (find or submit its request,
// poll its task, have the native core cache the part) and the chained assemblies of the cached parts.
// Every change of a segment is saved on the newest draft through the page's saveDraft.
import { ApiError, cloudToken, isCancelled } from "../../../lib/api.ts";
import { assembleReplacementVideo, cacheReplacementSegment, submitReplacementVideo } from "../../../lib/commands.ts";
import { pollAfter } from "../../../lib/polling.ts";
import { cloudTaskPath, fetchTaskWithTimeout, readCloudTask, replacementRequestPath, waitForReplacementSave } from "../../../lib/replace.ts";
import type { CloudTask, ProjectDraft, ReplacementBatch, ReplacementSegment } from "../../../lib/replace-types.ts";
import type { ReplacementPageCore } from "./page-contract.ts";
import {
  MAX_POLL_FAILURES,
  MAX_SEGMENTS_IN_FLIGHT,
  POLL_UNREADABLE_TEXT,
  TASK_FAILED_TEXT,
  assemblyKey,
  assemblyTasks,
  isCachedSegment,
  isTransientPollFailure,
  pollDelay,
  retryConfirmText,
  retryRequest,
  runQueue,
  sameTaskId,
  segmentFailureMessage,
  withSegment,
  without,
  type QueuedSegment,
} from "./replacement-batch-model.ts";

/** What a run needs of the page around it. */
export interface BatchEnv {
  /** The page core of the render in which the run started. */
  core: ReplacementPageCore;
  prepareDepth(draft: ProjectDraft): Promise<ProjectDraft>;
  /** The newest prices of the page. */
  priceFor(seconds: number): number | null;
  confirm(request: { title: string; message: string; confirmText: string; cancelText: string }): Promise<boolean>;
  newId(): string;
  /** The indexes in flight or queued, after every change. */
  onActive(indexes: number[]): void;
  /** The function that queues a retry while the run lasts, null once it has ended. */
  onEnqueue(enqueue: ((index: number) => void) | null): void;
  onMergeFailed(failed: boolean): void;
  /** The price the user confirmed for the retry of a segment, taken (and forgotten) by that retry. */
  takeConfirmedPrice(index: number): number | undefined;
}

function cancelled(): ApiError {
  return new ApiError(0, "", "cancelled");
}

function isTaskEnd(task: CloudTask): boolean {
  return task.status === "completed" || task.status === "failed";
}

class BatchRun {
  private readonly core: ReplacementPageCore;
  private depth: Promise<ProjectDraft> | null = null;
  private assembly: Promise<void> = Promise.resolve();
  private lastKey: string | null = null;

  constructor(
    private readonly env: BatchEnv,
    private readonly batchId: string,
  ) {
    this.core = env.core;
  }

  private left(): boolean {
    return !this.core.mounted();
  }

  /** The newest draft and its batch; "cancelled" once the draft holds another batch or the sign-in changed. */
  current(): { draft: ProjectDraft; batch: ReplacementBatch } {
    const draft = this.core.latest();
    if (!draft?.batch || draft.batch.id !== this.batchId || this.core.stale()) throw cancelled();
    return { draft, batch: draft.batch };
  }

  async updateSegment(index: number, fields: Partial<ReplacementSegment>): Promise<void> {
    const { draft } = this.current();
    await this.core.saveDraft(withSegment(draft, index, fields));
  }

  /** The depth preview of this run: made once, shared by every segment that needs it. */
  private async ensureDepth(): Promise<void> {
    if (this.current().draft.depthVersion) return;
    if (!this.depth) {
      // A failed preparation stays the answer of this run: the segments behind it fail with it.
      this.depth = this.env.prepareDepth(this.current().draft);
      this.depth.catch(() => undefined);
    }
    await this.depth;
  }

  async processSegment(index: number, retry: boolean): Promise<void> {
    if (this.left()) return;
    let ended: boolean;
    try {
      ended = await this.work(index, retry);
    } catch (failure) {
      const message = segmentFailureMessage(failure);
      if (message === null) return;
      try {
        if (failure instanceof ApiError && failure.code === "replacement_preview_outdated") {
          this.depth = null;
          await this.core.saveDraft(without(this.current().draft, "depthVersion"));
        }
        // The cached part stays: a retry of a finished segment that fails keeps the paid part in the result.
        await this.updateSegment(index, { error: message });
      } catch {
        return;
      }
      ended = true;
    }
    // The assembly is chained behind the earlier ones without holding this segment's place; the
    // run's own last assembly waits for the chain and tells its failure.
    if (ended) void this.assemble().catch(() => undefined);
  }

  /** The work of one segment; true when it ended (cached), false when it stopped on the way. */
  private async work(index: number, retry: boolean): Promise<boolean> {
    let segment = this.current().batch.segments[index];
    if (!segment?.request) return false;
    let request = segment.request;
    let task: CloudTask | null = segment.task ?? null;
    const confirmed = retry ? this.env.takeConfirmedPrice(index) : undefined;
    if (retry) await this.updateSegment(index, { error: null });

    if (!task) {
      try {
        task = await fetchTaskWithTimeout(replacementRequestPath(request.id));
      } catch (failure) {
        if (!(failure instanceof ApiError && failure.status === 404)) throw failure;
      }
      if (task) await this.updateSegment(index, { task });
    }

    segment = this.current().batch.segments[index];
    if (retry && task && (task.status === "failed" || isCachedSegment({ ...segment, task }))) {
      request = retryRequest(request, confirmed ?? this.env.priceFor(request.duration), this.env.newId);
      task = null;
      await this.updateSegment(index, { request, task: null });
    }

    if (!task) {
      if (this.left()) return false;
      await this.ensureDepth();
      if (this.left()) return false;
      if (retry) {
        // A retry pays the price the user confirmed; a price that changed since is asked again.
        let price = confirmed ?? request.price;
        const now = this.env.priceFor(request.duration);
        if (now !== null && now !== price) {
          const yes = await this.env.confirm(retryConfirmText(index + 1, now, true));
          if (!yes || this.left()) return false;
          price = now;
        }
        if (price !== request.price) {
          request = { ...request, price };
          await this.updateSegment(index, { request });
        }
      }
      const answer = await submitReplacementVideo({
        projectId: this.core.projectId,
        requestId: request.id,
        duration: request.duration,
        expectedPrice: request.price,
        ...cloudToken(),
      });
      task = readCloudTask(answer);
      await this.updateSegment(index, { task });
    }

    task = await this.follow(index, task);
    if (!isTaskEnd(task)) return false;

    if (task.status === "failed") throw new ApiError(0, task.error || TASK_FAILED_TEXT);
    if (this.left()) return false;
    await cacheReplacementSegment({ projectId: this.core.projectId, batchId: this.batchId, index, ...cloudToken() });
    await this.updateSegment(index, { cachedTask: task.id, error: null });
    return true;
  }

  /**
   * Follows `task` until it ends or the page is left, a pause of pollDelay(failures in a row) before
   * every question; a save of a change or a failure that is not passing (or one too many) is thrown.
   * Resolves with the newest task, not ended when the page was left.
   */
  private follow(index: number, start: CloudTask): Promise<CloudTask> {
    let task = start;
    if (isTaskEnd(task) || this.left()) return Promise.resolve(task);
    return new Promise<CloudTask>((resolve, reject) => {
      let saveFailure: { failure: unknown } | null = null;
      pollAfter({
        firstDelay: pollDelay(0),
        ask: async () => {
          if (this.left()) return null;
          const answer = await fetchTaskWithTimeout(cloudTaskPath(task.id));
          if (!sameTaskId(answer.id, task.id)) throw new ApiError(0, POLL_UNREADABLE_TEXT);
          return answer;
        },
        onAnswer: async (answer) => {
          if (answer === null) return null;
          if (answer.status !== task.status || (answer.error ?? null) !== (task.error ?? null)) {
            task = { ...answer, id: task.id };
            try {
              await this.updateSegment(index, { task });
            } catch (failure) {
              saveFailure = { failure };
              return null;
            }
          }
          return isTaskEnd(task) || this.left() ? null : pollDelay(0);
        },
        onFailure: (failure, failures) => {
          if (isCancelled(failure)) throw failure;
          const unreadable = failure instanceof ApiError && failure.message === POLL_UNREADABLE_TEXT;
          if (!(unreadable || isTransientPollFailure(failure)) || failures >= MAX_POLL_FAILURES) throw failure;
          return this.left() ? null : pollDelay(failures);
        },
        onEnd: (thrown) => {
          const failed = thrown ?? saveFailure;
          if (failed) reject(failed.failure);
          else resolve(task);
        },
      });
    });
  }

  /** Assembles the cached parts when their set changed; assemblies of a run follow one another. */
  assemble(): Promise<void> {
    const next = this.assembly.catch(() => undefined).then(() => this.assembleNow());
    this.assembly = next;
    return next;
  }

  private async assembleNow(): Promise<void> {
    if (this.left()) return;
    const { draft, batch } = this.current();
    const tasks = assemblyTasks(batch);
    const key = assemblyKey(tasks);
    if (key === this.lastKey) return;
    if (tasks.every((task) => task === null)) {
      if (draft.task?.resultFrames !== undefined) await this.core.saveDraft(without(draft, "task"));
      this.lastKey = key;
      return;
    }
    await waitForReplacementSave(this.core.projectId);
    const resultId = this.env.newId();
    const frames = await assembleReplacementVideo({
      projectId: this.core.projectId,
      batchId: this.batchId,
      resultId,
      tasks,
    });
    const latest = this.current().draft;
    await this.core.saveDraft({
      ...latest,
      task: { id: resultId, status: "completed", localResult: true, resultFrames: frames },
    });
    this.lastKey = key;
  }

  /** Runs the queue with at most 10 segments in flight; resolves when nothing is queued or in flight. */
  schedule(initial: QueuedSegment[]): Promise<void> {
    const queue = [...initial];
    const inFlight = new Set<number>();
    const publish = () => this.env.onActive([...inFlight, ...queue.map((item) => item.index)]);
    return new Promise<void>((resolve) => {
      const pump = () => {
        if (this.left()) queue.length = 0;
        while (inFlight.size < MAX_SEGMENTS_IN_FLIGHT && queue.length > 0) {
          const { index, retry } = queue.shift()!;
          inFlight.add(index);
          void this.processSegment(index, retry)
            .catch(() => undefined)
            .finally(() => {
              inFlight.delete(index);
              pump();
            });
        }
        publish();
        if (inFlight.size === 0 && queue.length === 0) {
          this.env.onEnqueue(null);
          resolve();
        }
      };
      this.env.onEnqueue((index: number) => {
        if (inFlight.has(index) || queue.some((item) => item.index === index)) return;
        queue.push({ index, retry: true });
        pump();
      });
      pump();
    });
  }
}

/** Runs `batch` of `draft`: every waiting segment, none (only the assembly) or one retried index. */
export async function runReplacementBatch(
  env: BatchEnv,
  draft: ProjectDraft,
  batch: ReplacementBatch,
  which: "waiting" | "none" | number,
): Promise<void> {
  const core = env.core;
  if (!core.mounted()) return;
  const run = new BatchRun(env, batch.id);
  try {
    env.onMergeFailed(false);
    if (batch.paused) {
      const resumed: ReplacementBatch = { ...batch, paused: false };
      await core.saveDraft({ ...draft, batch: resumed });
    }
    await run.schedule(runQueue(batch, which));
    // A page that was left keeps the batch unpaused: the next load goes on with it.
    if (!core.mounted()) return;
    let failure: unknown = null;
    try {
      await run.assemble();
    } catch (caught) {
      failure = caught;
      if (!isCancelled(caught)) env.onMergeFailed(true);
    }
    const { draft: latest, batch: stored } = run.current();
    await core.saveDraft({ ...latest, batch: { ...stored, paused: true } });
    if (failure !== null) throw failure;
  } finally {
    env.onEnqueue(null);
    env.onActive([]);
  }
}
