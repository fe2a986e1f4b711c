// The "合并导出" tab: how many segments are finished, the merge of the finished ones into the
// project's one finished video (asking first when some would be left out), its playback, and its
// export to a folder of the user's choice.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";

import { DownloadIcon } from "../../../components/PickerIcons.tsx";
import { assetUrl } from "../../../lib/api.ts";
import { exportVideo, exportVideoClip, listVideoClips, listVideoSegments } from "../../../lib/commands.ts";
import { useConfirm, useToast } from "../../../lib/toast.ts";
import {
  NOTHING_TO_MERGE,
  durationLabel,
  exportFailureText,
  isMergeableSegment,
  mergeButtonLabel,
  mergeConfirmation,
  mergeCounts,
  mergeFigure,
  mergeHint,
  type VideoClipView,
  type VideoSegmentView,
} from "./video-segments-model.ts";
import "./video.css";

export function VideoExportPanel({ projectId }: { projectId: string }) {
  const toast = useToast();
  const confirm = useConfirm();
  const [segments, setSegments] = useState<readonly VideoSegmentView[] | null>(null);
  const [clip, setClip] = useState<VideoClipView | null>(null);
  const [merging, setMerging] = useState(false);
  const [exporting, setExporting] = useState(false);
  const alive = useRef(true);
  const busy = useRef(false);
  const clipRef = useRef(clip);
  useLayoutEffect(() => {
    clipRef.current = clip;
  }, [clip]);

  useEffect(() => {
    alive.current = true;
    Promise.all([listVideoSegments({ projectId }), listVideoClips({ projectId })]).then(
      ([list, clips]) => {
        if (!alive.current) return;
        setSegments(list);
        setClip(clips[0] ?? null);
      },
      () => {
        if (alive.current) setSegments([]);
      },
    );
    return () => {
      alive.current = false;
    };
  }, [projectId]);

  const showFailure = useCallback(
    (failure: unknown) => {
      const message = exportFailureText(failure);
      if (message !== "") toast.error(message);
    },
    [toast],
  );

  const merge = async () => {
    if (busy.current) return;
    busy.current = true;
    setMerging(true);
    try {
      const list = await listVideoSegments({ projectId });
      if (alive.current) setSegments(list);
      if (!list.some(isMergeableSegment)) {
        toast.error(NOTHING_TO_MERGE);
        return;
      }
      const question = mergeConfirmation(list, clipRef.current !== null);
      if (question !== null && !(await confirm(question))) return;
      const merged = await exportVideo({ projectId, allowPartial: question !== null });
      if (alive.current) setClip(merged);
      toast.success("成片已合并完成");
    } catch (failure) {
      showFailure(failure);
    } finally {
      busy.current = false;
      if (alive.current) setMerging(false);
    }
  };

  const exportClip = async () => {
    if (clipRef.current === null || busy.current) return;
    busy.current = true;
    setExporting(true);
    try {
      const path = await exportVideoClip({ projectId });
      if (path !== null && path !== undefined) toast.success("成片已导出到：" + path);
    } catch (failure) {
      showFailure(failure);
    } finally {
      busy.current = false;
      if (alive.current) setExporting(false);
    }
  };

  const counts = mergeCounts(segments);
  return (
    <div className="video-merge">
      <section className={counts.allReady ? "panel-card video-merge-status video-merge-ready" : "panel-card video-merge-status"}>
        <p className="video-merge-caption">分段进度</p>
        <p className="video-merge-figure">{mergeFigure(counts)}</p>
        <p className="video-merge-hint">{mergeHint(counts)}</p>
      </section>
      <div className="video-merge-actions">
        <button type="button" className="btn btn-primary" disabled={merging || exporting || counts.finished === 0} onClick={() => void merge()}>
          {merging && <span className="spinner video-spinner" aria-hidden="true" />}
          {mergeButtonLabel(merging, clip !== null)}
        </button>
        {clip !== null && !merging && (
          <button type="button" className="btn btn-outline" disabled={exporting} onClick={() => void exportClip()}>
            {exporting ? <span className="spinner video-spinner" aria-hidden="true" /> : <DownloadIcon />}
            {exporting ? "导出中…" : "导出成片"}
          </button>
        )}
      </div>
      {clip !== null && (
        <section className="panel-card video-merge-preview">
          <div className="video-merge-preview-head">
            <h2 className="workspace-card-title">成片预览</h2>
            <span className="video-merge-duration">{durationLabel(clip.duration)}</span>
          </div>
          <video className="video-merge-player" controls preload="metadata" src={assetUrl(clip.storage_key)} />
          <p className="video-merge-note">时长为估算值，以播放器实际时长为准；重新合并会替换当前成片。</p>
        </section>
      )}
      {counts.count === 0 && <p className="video-merge-tip">提示：先在「脚本分镜」拆分脚本并出图，再到「视频分段」生成各段视频。</p>}
    </div>
  );
}
