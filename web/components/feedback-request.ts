// The rules of a feedback submission, apart from the dialog: limits, the request body and its
// request_id, which a retry of the same texts reuses so the service can recognise it.
import { ApiError, nonEmptyMessage } from "../lib/api.ts";

export const MAX_FEEDBACK_CHARS = 2000;
export const MAX_CONTACT_CHARS = 200;
export const FEEDBACK_TIMEOUT_MS = 15_000;

export const FEEDBACK_TIMED_OUT = "提交超时，请重试";
export const FEEDBACK_FAILED = "反馈提交失败，请稍后重试";

export interface FeedbackBody {
  request_id: string;
  message: string;
  contact: string | null;
}

export interface FeedbackAnswer {
  has_contact?: boolean;
}

/** The number of Unicode code points of a text. */
export function codePoints(text: string): number {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

/** 32 lowercase hexadecimal digits from 16 random bytes. */
export function newRequestId(random: (bytes: Uint8Array<ArrayBuffer>) => Uint8Array = (bytes) => crypto.getRandomValues(bytes)): string {
  const bytes = random(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

export interface FeedbackFormCheck {
  messageChars: number;
  messageTooLong: boolean;
  contactTooLong: boolean;
  canSubmit: boolean;
}

export function checkFeedbackForm(message: string, contact: string): FeedbackFormCheck {
  const messageChars = codePoints(message.trim());
  const contactChars = codePoints(contact.trim());
  const messageTooLong = messageChars > MAX_FEEDBACK_CHARS;
  const contactTooLong = contactChars > MAX_CONTACT_CHARS;
  return { messageChars, messageTooLong, contactTooLong, canSubmit: messageChars >= 1 && !messageTooLong && !contactTooLong };
}

/**
 * The body of a submission and the memory of the last one: the same trimmed texts reuse the
 * remembered body (and its request_id); other texts, or a forgotten body, get a fresh id.
 */
export class FeedbackBodies {
  private remembered: FeedbackBody | null = null;

  constructor(private readonly makeId: () => string = () => newRequestId()) {}

  bodyFor(message: string, contact: string): FeedbackBody {
    const trimmedMessage = message.trim();
    const trimmedContact = contact.trim() === "" ? null : contact.trim();
    const last = this.remembered;
    if (last !== null && last.message === trimmedMessage && last.contact === trimmedContact) return last;
    const body = { request_id: this.makeId(), message: trimmedMessage, contact: trimmedContact };
    this.remembered = body;
    return body;
  }

  forget(): void {
    this.remembered = null;
  }
}

export type FeedbackOutcome =
  | { kind: "sent"; hasContact: boolean }
  | { kind: "failed"; error: string }
  /** The sign-in changed while the request ran: nothing more happens. */
  | { kind: "dropped" };

export interface FeedbackSubmission {
  bodies: FeedbackBodies;
  message: string;
  contact: string;
  /** Sends the body; rejects on failure (an aborted request included). */
  send(body: FeedbackBody, signal: AbortSignal): Promise<FeedbackAnswer | undefined>;
  /** True when the sign-in session is still the one of the opened dialog. */
  sessionUnchanged(): boolean;
  timeoutMs?: number;
}

/** One submission: body, request with its time limit, and what the dialog shows afterwards. */
export async function submitFeedback(submission: FeedbackSubmission): Promise<FeedbackOutcome> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, submission.timeoutMs ?? FEEDBACK_TIMEOUT_MS);
  try {
    const body = submission.bodies.bodyFor(submission.message, submission.contact);
    const answer = await submission.send(body, controller.signal);
    if (!submission.sessionUnchanged()) return { kind: "dropped" };
    return { kind: "sent", hasContact: answer?.has_contact === true };
  } catch (failure) {
    if (!submission.sessionUnchanged()) return { kind: "dropped" };
    if (failure instanceof ApiError && failure.code === "feedback_conflict") submission.bodies.forget();
    if (timedOut) return { kind: "failed", error: FEEDBACK_TIMED_OUT };
    return { kind: "failed", error: nonEmptyMessage(failure) ?? FEEDBACK_FAILED };
  } finally {
    clearTimeout(timer);
  }
}

export function feedbackSentMessage(hasContact: boolean): string {
  return hasContact ? "反馈已提交，我们将会在3个工作日内回复" : "反馈已提交，感谢你的建议";
}
