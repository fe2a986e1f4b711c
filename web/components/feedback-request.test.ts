// Feedback submissions: limits, the request_id a retry reuses, and what the dialog shows.
import { describe, expect, it } from "vitest";

import { ApiError } from "../lib/api.ts";
import {
  FEEDBACK_FAILED,
  FEEDBACK_TIMED_OUT,
  FeedbackBodies,
  checkFeedbackForm,
  codePoints,
  feedbackSentMessage,
  newRequestId,
  submitFeedback,
  type FeedbackAnswer,
  type FeedbackBody,
} from "./feedback-request.ts";

describe("form limits", () => {
  const emoji = "😀"; // one code point, two UTF-16 units
  it.each([
    ["text of 2000 code points", emoji.repeat(2000), "", true, false, false],
    ["text of 2001 code points", emoji.repeat(2001), "", false, true, false],
    ["text of spaces", "    ", "", false, false, false],
    ["empty text", "", "", false, false, false],
    ["text padded to 2003 with spaces", "  " + "a".repeat(2000) + " ", "", true, false, false],
    ["contact of 200 with spaces around", "hi", "  " + "c".repeat(200) + "  ", true, false, false],
    ["contact of 201", "hi", "c".repeat(201), false, false, true],
    ["contact of 200 emoji", "hi", emoji.repeat(200), true, false, false],
  ])("%s", (_name, message, contact, canSubmit, messageTooLong, contactTooLong) => {
    const check = checkFeedbackForm(message, contact);
    expect(check.canSubmit).toBe(canSubmit);
    expect(check.messageTooLong).toBe(messageTooLong);
    expect(check.contactTooLong).toBe(contactTooLong);
  });

  it("counts code points of the trimmed text", () => {
    expect(checkFeedbackForm(" 😀a😀 ", "").messageChars).toBe(3);
    expect(codePoints("𠮷野家")).toBe(3);
  });
});

describe("request ids", () => {
  it("are 32 lowercase hex digits of 16 random bytes", () => {
    const fixed = (bytes: Uint8Array) => bytes.map((_, i) => (i * 17 + 10) % 256);
    expect(newRequestId(fixed)).toBe("0a1b2c3d4e5f708192a3b4c5d6e7f809");
    const id = newRequestId();
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    expect(newRequestId()).not.toBe(id);
  });
});

function recorder(answers: ((signal: AbortSignal) => Promise<FeedbackAnswer | undefined>)[]) {
  const sent: FeedbackBody[] = [];
  return {
    sent,
    send(body: FeedbackBody, signal: AbortSignal) {
      sent.push(body);
      const next = answers.shift();
      if (!next) throw new Error("no answer scripted");
      return next(signal);
    },
  };
}

const conflict = () => Promise.reject(new ApiError(409, "反馈请求冲突", "feedback_conflict"));
const serverError = () => Promise.reject(new ApiError(500, "服务暂不可用", "internal"));
const ok = (hasContact: boolean) => () => Promise.resolve({ has_contact: hasContact });
const hangUntilAborted = (signal: AbortSignal) =>
  new Promise<FeedbackAnswer>((_resolve, reject) => signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))));

describe("submitting", () => {
  it("reuses the body of a failed submission when the texts are unchanged", async () => {
    const bodies = new FeedbackBodies();
    const server = recorder([serverError, ok(false)]);
    const base = { bodies, send: server.send, sessionUnchanged: () => true };
    expect(await submitFeedback({ ...base, message: " 卡顿 ", contact: "" })).toEqual({ kind: "failed", error: "服务暂不可用" });
    expect(await submitFeedback({ ...base, message: "卡顿", contact: "  " })).toEqual({ kind: "sent", hasContact: false });
    expect(server.sent[0]).toEqual({ request_id: server.sent[0].request_id, message: "卡顿", contact: null });
    expect(server.sent[1]).toBe(server.sent[0]);
  });

  it("renews the request_id after feedback_conflict and when a text changes", async () => {
    const bodies = new FeedbackBodies();
    const server = recorder([conflict, serverError, serverError, ok(true)]);
    const base = { bodies, send: server.send, sessionUnchanged: () => true };
    const first = await submitFeedback({ ...base, message: "a", contact: "wx" });
    expect(first).toEqual({ kind: "failed", error: "反馈请求冲突" });
    await submitFeedback({ ...base, message: "a", contact: "wx" }); // new id after the conflict
    await submitFeedback({ ...base, message: "a", contact: "wx2" }); // changed contact
    await submitFeedback({ ...base, message: "a", contact: "wx2" }); // same again: reused
    const ids = server.sent.map((body) => body.request_id);
    expect(new Set(ids.slice(0, 3)).size).toBe(3);
    expect(ids[3]).toBe(ids[2]);
    expect(server.sent[3]).toEqual({ request_id: ids[3], message: "a", contact: "wx2" });
  });

  it("reports a timeout and keeps the body for the retry", async () => {
    const bodies = new FeedbackBodies();
    const server = recorder([hangUntilAborted, ok(true)]);
    const base = { bodies, send: server.send, sessionUnchanged: () => true, message: "慢", contact: "" };
    expect(await submitFeedback({ ...base, timeoutMs: 1 })).toEqual({ kind: "failed", error: FEEDBACK_TIMED_OUT });
    expect(await submitFeedback(base)).toEqual({ kind: "sent", hasContact: true });
    expect(server.sent[1].request_id).toBe(server.sent[0].request_id);
  });

  it.each([
    ["an ApiError without a message", () => Promise.reject(new ApiError(502, "")), FEEDBACK_FAILED],
    ["a failure that is not an ApiError", () => Promise.reject(new TypeError("Failed to fetch")), FEEDBACK_FAILED],
    ["an ApiError with a message", () => Promise.reject(new ApiError(400, "内容过长", "bad_request")), "内容过长"],
  ])("shows the right line for %s", async (_name, answer, line) => {
    const server = recorder([answer]);
    const outcome = await submitFeedback({
      bodies: new FeedbackBodies(),
      send: server.send,
      sessionUnchanged: () => true,
      message: "x",
      contact: "",
    });
    expect(outcome).toEqual({ kind: "failed", error: line });
  });

  it("drops the result when the sign-in changed meanwhile, and keeps the body after a dropped conflict", async () => {
    let same = true;
    const bodies = new FeedbackBodies();
    const server = recorder([
      () => {
        same = false;
        return Promise.resolve({ has_contact: true });
      },
      () => {
        same = false;
        return conflict();
      },
    ]);
    const base = { bodies, send: server.send, sessionUnchanged: () => same, message: "x", contact: "" };
    expect(await submitFeedback(base)).toEqual({ kind: "dropped" });
    same = true;
    expect(await submitFeedback(base)).toEqual({ kind: "dropped" });
    expect(bodies.bodyFor("x", "")).toBe(server.sent[1]);
  });

  it.each([
    [true, "反馈已提交，我们将会在3个工作日内回复"],
    [false, "反馈已提交，感谢你的建议"],
  ])("has_contact %s thanks with %s", (hasContact, text) => {
    expect(feedbackSentMessage(hasContact)).toBe(text);
  });
});
