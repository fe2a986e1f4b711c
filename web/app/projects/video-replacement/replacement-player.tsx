// The players of the "参考视频" card: a stored video of the clip in the clip's shape, and the result
// player, which first has the native core download a cloud result before it plays it.
import { useEffect, useRef, useState } from "react";

import { assetUrl, isCancelled } from "../../../lib/api.ts";
import { downloadReplacementResult } from "../../../lib/replace.ts";
import type { ImportedClip } from "../../../lib/replace-types.ts";
import { resultFileName } from "./replacement-settings-model.ts";
import "./replacement-settings.css";

const MAX_PLAYER_HEIGHT = 440;

export function ReplacementVideoPlayer({
  src,
  clip,
  active,
  label,
}: {
  src: string | undefined;
  clip: ImportedClip;
  active: boolean;
  label: string;
}) {
  const video = useRef<HTMLVideoElement>(null);

  useEffect(() => {
    if (!active) video.current?.pause();
  }, [active]);

  if (!src) return null;
  const ratio = clip.width > 0 && clip.height > 0 ? clip.width / clip.height : 16 / 9;
  return (
    <div className="replacement-player" style={{ aspectRatio: String(ratio), maxHeight: MAX_PLAYER_HEIGHT, maxWidth: MAX_PLAYER_HEIGHT * ratio }}>
      <video ref={video} src={src} controls playsInline preload="auto" aria-label={label} />
    </div>
  );
}

type ResultState = "loading" | "ready" | "failed";

/**
 * The result of the project's task: an assembled result plays at once; a cloud result is
 * downloaded first (the download is shared with the export).
 */
export function ReplacementResultPlayer({
  clip,
  taskId,
  active,
  matchSourceDuration,
  assembled,
  resultFrames,
}: {
  clip: ImportedClip;
  taskId: string;
  active: boolean;
  matchSourceDuration: boolean | undefined;
  assembled: boolean;
  resultFrames: number | undefined;
}) {
  const [state, setState] = useState<ResultState>(assembled ? "ready" : "loading");
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (assembled) return;
    let current = true;
    downloadReplacementResult(clip.id, taskId, matchSourceDuration ?? false).then(
      () => {
        if (current) setState("ready");
      },
      (failure: unknown) => {
        if (current && !isCancelled(failure)) setState("failed");
      },
    );
    return () => {
      current = false;
    };
  }, [assembled, clip.id, taskId, matchSourceDuration, attempt]);

  if (!assembled && state === "loading") {
    return (
      <div className="replacement-result-state" role="status">
        <span className="spinner" aria-hidden="true" />
        <span>正在加载成片预览</span>
      </div>
    );
  }
  if (!assembled && state === "failed") {
    return (
      <div className="replacement-result-state">
        <span>成片预览暂时无法加载。</span>
        <button
          type="button"
          className="btn btn-outline"
          onClick={() => {
            setState("loading");
            setAttempt((value) => value + 1);
          }}
        >
          重试加载
        </button>
      </div>
    );
  }
  const url = assetUrl(resultFileName(clip.id, taskId, resultFrames));
  return <ReplacementVideoPlayer src={url && url + "?v=" + encodeURIComponent(taskId)} clip={clip} active={active} label="换人成片" />;
}
