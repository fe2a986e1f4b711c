// The headless host's dialogs, shown in the page for a person at a browser: an open-file dialog
// is the browser's own file chooser, whose files are sent to the host before the dialog is
// answered; a message dialog (the same-name question of a save, say) is a dialog of the page.
import { invokeBuiltin, type BridgeEvent } from "./bridge.ts";

interface FileFilterRequest {
  name: string;
  extensions: string[];
}

interface OpenRequest {
  id: number;
  kind: "open";
  title: string;
  multiple: boolean;
  filters: FileFilterRequest[];
}

interface MessageRequest {
  id: number;
  kind: "message";
  title: string;
  message: string;
  buttons: string[];
}

type DialogRequest = OpenRequest | MessageRequest;

function isRequest(value: unknown): value is DialogRequest {
  if (value === null || typeof value !== "object") return false;
  const v = value as Partial<DialogRequest>;
  return typeof v.id === "number" && (v.kind === "open" || v.kind === "message") && typeof v.title === "string";
}

async function answer(id: number, value: unknown): Promise<void> {
  try {
    await fetch(`/host/dialog/${id}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(value),
      credentials: "same-origin",
    });
  } catch (error) {
    console.error("the dialog answer was not delivered", error);
  }
}

/** A dialog of the page with a title, a text and buttons; resolves with the label pressed, or null. */
function askInPage(title: string, message: string, buttons: string[]): Promise<string | null> {
  return new Promise((resolve) => {
    const dialog = document.createElement("dialog");
    dialog.className = "picker-dialog host-dialog";
    dialog.setAttribute("aria-label", title);
    const header = document.createElement("div");
    header.className = "picker-dialog-header";
    const heading = document.createElement("h2");
    heading.className = "picker-dialog-title";
    heading.textContent = title;
    header.append(heading);
    const body = document.createElement("div");
    body.className = "picker-dialog-body";
    if (message !== "") {
      const text = document.createElement("p");
      text.className = "host-dialog-message";
      text.style.margin = "0 0 16px";
      text.style.lineHeight = "1.6";
      text.textContent = message;
      body.append(text);
    }
    const actions = document.createElement("div");
    actions.className = "confirm-actions";
    let settled = false;
    const finish = (label: string | null) => {
      if (settled) return;
      settled = true;
      dialog.close();
      dialog.remove();
      resolve(label);
    };
    buttons.forEach((label, index) => {
      const button = document.createElement("button");
      button.type = "button";
      button.className = index === 0 ? "btn btn-primary" : "btn btn-outline";
      button.textContent = label;
      button.addEventListener("click", () => finish(label));
      actions.append(button);
    });
    body.append(actions);
    dialog.append(header, body);
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      finish(null);
    });
    document.body.append(dialog);
    if (typeof dialog.showModal === "function") dialog.showModal();
    else dialog.setAttribute("open", "");
    (actions.querySelector("button") as HTMLButtonElement | null)?.focus();
  });
}

/** The browser's file chooser for the request; resolves with the files chosen, or null. */
function chooseFiles(request: OpenRequest): Promise<File[] | null> {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.multiple = request.multiple;
    input.accept = request.filters.flatMap((f) => f.extensions.map((e) => "." + e)).join(",");
    // Out of sight but rendered: a browser may refuse the chooser of an input that is not.
    Object.assign(input.style, { position: "fixed", left: "0", top: "0", width: "1px", height: "1px", opacity: "0", pointerEvents: "none" });
    input.setAttribute("aria-hidden", "true");
    input.tabIndex = -1;
    document.body.append(input);
    let settled = false;
    const finish = (files: File[] | null) => {
      if (settled) return;
      settled = true;
      input.remove();
      resolve(files !== null && files.length > 0 ? files : null);
    };
    input.addEventListener("change", () => finish(input.files ? [...input.files] : null));
    input.addEventListener("cancel", () => finish(null));
    try {
      input.showPicker();
    } catch {
      // The click that asked for the dialog is too long ago for the browser to open its chooser
      // by itself: one more click of the person opens it.
      void askInPage(request.title, "", ["选择文件", "取消"]).then((label) => {
        if (label === "选择文件") input.click();
        else finish(null);
      });
    }
  });
}

async function openFiles(request: OpenRequest): Promise<void> {
  const files = await chooseFiles(request);
  if (files === null) return answer(request.id, null);
  for (const file of files) {
    let sent = false;
    try {
      const response = await fetch(`/host/dialog/${request.id}/file?name=${encodeURIComponent(file.name)}`, {
        method: "POST",
        headers: { "Content-Type": "application/octet-stream" },
        body: file,
        credentials: "same-origin",
      });
      sent = response.status === 204;
    } catch (error) {
      console.error("a chosen file was not sent", error);
    }
    if (!sent) return answer(request.id, { ended: true });
  }
  return answer(request.id, { files: files.length });
}

async function showMessage(request: MessageRequest): Promise<void> {
  const buttons = Array.isArray(request.buttons) && request.buttons.length > 0 ? request.buttons : ["OK"];
  const label = await askInPage(request.title, typeof request.message === "string" ? request.message : "", buttons);
  return answer(request.id, label);
}

// One dialog at a time, in the order they came.
let queue: Promise<void> = Promise.resolve();

function onDialog(event: BridgeEvent): void {
  const request = event.payload;
  if (!isRequest(request)) return;
  queue = queue
    .then(() => (request.kind === "open" ? openFiles(request) : showMessage(request)))
    .catch((error) => {
      console.error(error);
    });
}

/** Shows the headless host's dialogs in this page from now on; nothing in the window host. */
export function installHostDialogs(): void {
  void invokeBuiltin("plugin:host-dialogs|show", { handler: onDialog }).catch((error) => console.error(error));
}
