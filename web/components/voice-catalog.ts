// The cloud service's voice catalogue as the pages hold it, and what a chosen voice id reads as.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";

import { cloudFetch } from "../lib/api.ts";

export interface Voice {
  id: string;
  name: string;
  category: string;
  gender: string;
  audio_path: string;
}

export interface VoiceCatalog {
  /** The voices of the latest successful load, or undefined before the first one. */
  voices: Voice[] | undefined;
  /** The latest load failed. */
  failed: boolean;
  /** Starts a load, or joins the one in flight; the promise never fails. */
  refresh(): Promise<void>;
}

export interface VoiceSelection {
  selected: Voice | undefined;
  invalid: boolean;
  status: string;
}

export const VOICE_INVALID = "音色已失效 请重新选择";

export function voiceSelection(voices: readonly Voice[] | undefined, id: string | null | undefined): VoiceSelection {
  const given = id !== null && id !== undefined;
  const selected = given && voices ? voices.find((voice) => voice.id === id) : undefined;
  const invalid = given && voices !== undefined && selected === undefined;
  let status: string;
  if (invalid) status = VOICE_INVALID;
  else if (selected) status = selected.name;
  else if (given) status = "已选择";
  else status = "未选择";
  return { selected, invalid, status };
}

export function useVoiceCatalog(enabled: boolean): VoiceCatalog {
  const [voices, setVoices] = useState<Voice[] | undefined>(undefined);
  const [failed, setFailed] = useState(false);
  const inFlight = useRef<Promise<void> | undefined>(undefined);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const refresh = useCallback((): Promise<void> => {
    if (inFlight.current) return inFlight.current;
    const load = (async () => {
      try {
        const answer = await cloudFetch<Voice[]>("/voices", { cache: "no-store" });
        if (!alive.current) return;
        setVoices(Array.isArray(answer) ? answer : []);
        setFailed(false);
      } catch {
        if (alive.current) setFailed(true);
      } finally {
        inFlight.current = undefined;
      }
    })();
    inFlight.current = load;
    return load;
  }, []);

  useEffect(() => {
    if (!enabled) return;
    void refresh();
    const onFocus = () => void refresh();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, [enabled, refresh]);

  return useMemo(() => ({ voices, failed, refresh }), [voices, failed, refresh]);
}
