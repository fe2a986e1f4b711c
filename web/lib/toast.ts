// The toast and confirmation store: one for the whole front end, shared by every component and by
// the command client. React reads it through useSyncExternalStore.
import { useCallback, useMemo } from "react";

export type ToastType = "info" | "success" | "error";

export interface Toast {
  id: number;
  type: ToastType;
  message: string;
  /** Milliseconds; 0 or less: the toast stays until it is closed. */
  duration: number;
}

export interface ToastInput {
  type?: ToastType;
  message: string;
  duration?: number;
}

export interface ConfirmInput {
  title: string;
  message: string;
  confirmText: string;
  cancelText: string;
  danger: boolean;
}

export interface ConfirmRequest extends ConfirmInput {
  id: number;
}

export interface FeedbackSnapshot {
  toasts: readonly Toast[];
  confirm: ConfirmRequest | null;
}

export const DEFAULT_TOAST_DURATION = 3000;

const SERVER_SNAPSHOT: FeedbackSnapshot = Object.freeze({ toasts: Object.freeze([]), confirm: null });

let snapshot: FeedbackSnapshot = SERVER_SNAPSHOT;
let nextToastId = 1;
let nextConfirmId = 1;
let answerPending: ((answer: boolean) => void) | undefined;
const listeners = new Set<() => void>();

function publish(next: FeedbackSnapshot): void {
  snapshot = next;
  for (const listener of [...listeners]) listener();
}

export function emitToast(input: ToastInput): number {
  const toast: Toast = {
    id: nextToastId++,
    type: input.type ?? "info",
    message: input.message,
    duration: input.duration ?? DEFAULT_TOAST_DURATION,
  };
  publish({ ...snapshot, toasts: [...snapshot.toasts, toast] });
  return toast.id;
}

export function dismissToast(id: number): void {
  if (!snapshot.toasts.some((toast) => toast.id === id)) return;
  publish({ ...snapshot, toasts: snapshot.toasts.filter((toast) => toast.id !== id) });
}

/** Opens a confirmation; a request still pending is answered false first. */
export function emitConfirm(input: ConfirmInput): Promise<boolean> {
  const previous = answerPending;
  answerPending = undefined;
  previous?.(false);
  const request: ConfirmRequest = { ...input, id: nextConfirmId++ };
  return new Promise<boolean>((resolve) => {
    answerPending = resolve;
    publish({ ...snapshot, confirm: request });
  });
}

export function resolveConfirm(answer: boolean): void {
  const resolve = answerPending;
  if (!resolve) return;
  answerPending = undefined;
  publish({ ...snapshot, confirm: null });
  resolve(answer);
}

export function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function getSnapshot(): FeedbackSnapshot {
  return snapshot;
}

export function getServerSnapshot(): FeedbackSnapshot {
  return SERVER_SNAPSHOT;
}

export interface ToastOptions {
  duration?: number;
}

export interface ToastApi {
  toast(message: string, options?: ToastOptions): number;
  success(message: string, options?: ToastOptions): number;
  error(message: string, options?: ToastOptions): number;
  info(message: string, options?: ToastOptions): number;
}

export function useToast(): ToastApi {
  return useMemo(
    () => ({
      toast: (message, options) => emitToast({ message, ...options }),
      success: (message, options) => emitToast({ message, type: "success", ...options }),
      error: (message, options) => emitToast({ message, type: "error", ...options }),
      info: (message, options) => emitToast({ message, type: "info", ...options }),
    }),
    [],
  );
}

export type ConfirmOptions = Partial<ConfirmInput> & { title: string };

/** The question before a deletion: "删除" in red, or "取消". */
export function deleteConfirm(title: string, message: string): ConfirmOptions {
  return { title, message, confirmText: "删除", cancelText: "取消", danger: true };
}

export function useConfirm(): (request: ConfirmOptions) => Promise<boolean> {
  return useCallback(
    (request: ConfirmOptions) => emitConfirm({ message: "", confirmText: "确认", cancelText: "取消", danger: false, ...request }),
    [],
  );
}
