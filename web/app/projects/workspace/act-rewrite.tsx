// The act rewrite of the workspace page: its start from the segment tab, its resumption when the
// page opens a project, its polling, and the notice after it replaced the act's script.
import { useCallback, useEffect, useRef, useState } from "react";

import { openModal } from "../../../components/modal.ts";
import { cloudToken } from "../../../lib/api.ts";
import { getJob, listActiveJobs, rewriteVideoAct } from "../../../lib/commands.ts";
import { pollAfter } from "../../../lib/polling.ts";
import { PeopleIcon } from "./video-icons.tsx";
import {
  REWRITE_POLL_MS,
  REWRITE_READ_ATTEMPTS,
  resumedRewrite,
  rewriteAfterJob,
  rewriteNoticeText,
  rewriteReadError,
  rewriteStartError,
  type RewriteRequest,
} from "./video-segments-model.ts";
import type { ActRewrite } from "./workspace-types.ts";

export interface ActRewriteControl {
  /** The rewrite of the current project, or null. */
  state: ActRewrite | null;
  busy: boolean;
  showNotice: boolean;
  acknowledge(): void;
  start(request: RewriteRequest): Promise<void>;
}

export function useActRewrite(projectId: string | null): ActRewriteControl {
  const [stored, setStored] = useState<ActRewrite | null>(null);
  const [acknowledged, setAcknowledged] = useState<string | null>(null);
  const starting = useRef(new Set<string>());

  const state = stored !== null && stored.projectId === projectId ? stored : null;

  // A rewrite still running when the page opens the project is followed again.
  useEffect(() => {
    if (!projectId) return;
    let alive = true;
    listActiveJobs({ projectId }).then(
      (jobs) => {
        const job = jobs.find((entry) => entry.type === "video_rewrite");
        if (!alive || !job) return;
        setStored((current) => (current !== null && current.projectId === projectId ? current : resumedRewrite(projectId, job)));
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [projectId]);

  // Polling: at once, then REWRITE_POLL_MS after each answer, until the job ends or cannot be read
  // REWRITE_READ_ATTEMPTS times in a row.
  const jobId = state !== null && state.status === "running" ? state.jobId : undefined;
  useEffect(() => {
    if (!projectId || !jobId) return;
    const mine = (current: ActRewrite | null): current is ActRewrite =>
      current !== null && current.projectId === projectId && current.jobId === jobId;
    return pollAfter({
      ask: () => getJob({ jobId }),
      onAnswer: (job) => {
        setStored((current) => (mine(current) ? rewriteAfterJob(current, job) : current));
        return job.status !== "done" && job.status !== "failed" ? REWRITE_POLL_MS : null;
      },
      onFailure: (failure, failures) => {
        if (failures < REWRITE_READ_ATTEMPTS) return REWRITE_POLL_MS;
        setStored((current) => (mine(current) ? { ...current, status: "failed", error: rewriteReadError(failure) } : current));
        return null;
      },
    });
  }, [projectId, jobId]);

  const start = useCallback(
    async (request: RewriteRequest) => {
      if (!projectId || starting.current.has(projectId)) return;
      starting.current.add(projectId);
      const requestId = crypto.randomUUID();
      setStored({ projectId, requestId, status: "starting", groupIndex: request.groupIndex, shotIds: request.shotIds, label: request.label });
      try {
        const ticket = await rewriteVideoAct({
          projectId,
          groupIndex: request.groupIndex,
          shotIds: request.shotIds,
          ...cloudToken(),
        });
        setStored((current) => (current?.requestId === requestId ? { ...current, jobId: ticket.id, status: "running" } : current));
      } catch (failure) {
        setStored((current) => (current?.requestId === requestId ? { ...current, status: "failed", error: rewriteStartError(failure) } : current));
      } finally {
        starting.current.delete(projectId);
      }
    },
    [projectId],
  );

  const requestId = state?.requestId;
  const acknowledge = useCallback(() => {
    if (requestId !== undefined) setAcknowledged(requestId);
  }, [requestId]);

  return {
    state,
    busy: state !== null && (state.status === "starting" || state.status === "running"),
    showNotice: state !== null && state.status === "done" && state.requestId !== acknowledged,
    acknowledge,
    start,
  };
}

/** The notice after a rewrite: the act's characters must be chosen again. */
export function RewriteNoticeDialog({ label, onClose }: { label: string; onClose(): void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (dialog.current) openModal(dialog.current);
    button.current?.focus();
  }, []);
  return (
    <dialog ref={dialog} className="picker-dialog rewrite-notice" aria-labelledby="rewrite-notice-title" onClose={onClose}>
      <div className="rewrite-notice-body">
        <span className="rewrite-notice-icon">
          <PeopleIcon width={28} height={28} />
        </span>
        <h2 className="picker-dialog-title" id="rewrite-notice-title">
          请重新选择角色
        </h2>
        <p className="rewrite-notice-text">{rewriteNoticeText(label)}</p>
        <button ref={button} type="button" className="btn btn-primary" autoFocus onClick={onClose}>
          我知道了
        </button>
      </div>
    </dialog>
  );
}
