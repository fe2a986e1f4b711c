// The error toast of the characters page and its editor: none for a dropped answer.
import { emitToast } from "../../lib/toast.ts";
import { characterErrorText } from "./characters-model.ts";

export function showCharacterError(failure: unknown): void {
  const message = characterErrorText(failure);
  if (message !== "") emitToast({ type: "error", message });
}
