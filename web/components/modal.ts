// Opening a <dialog> as a modal, where the browser can; elsewhere it is at least shown.
export function openModal(element: HTMLDialogElement): void {
  if (element.open) return;
  if (typeof element.showModal === "function") element.showModal();
  else element.setAttribute("open", "");
}
