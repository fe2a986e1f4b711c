// The marking editor of the reference video: one frame of the clip at a time, the boxes drawn on it,
// the slider and shot chips to move through the clip, and the shot actions (split, merge, clear).
// Every change leaves through onChange as the whole list of shots; the page reassigns people and saves.
import { memo, useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type SVGProps } from "react";

import { Icon } from "../../../components/PickerIcons.tsx";
import { replacementFrame } from "../../../lib/commands.ts";
import { markTrack } from "../../../lib/replace.ts";
import type { ImportedClip, ShotSelection } from "../../../lib/replace-types.ts";
import {
  FRAME_UNREADABLE,
  boxBetween,
  canSplitAt,
  canStartDrag,
  chipFrame,
  clearFrame,
  drawBox,
  frameTimeText,
  markLabel,
  markedFrames,
  marksAt,
  mergeWithPrevious,
  pointIn,
  removeMark,
  shotIndexAt,
  splitAt,
  tracksOf,
  type Point,
} from "./replacement-page-model.ts";

/** How long the frame must stay the same before its image is asked for. */
export const FRAME_DEBOUNCE_MS = 85;
/** The highest the picture area grows. */
const PICTURE_MAX_HEIGHT = 440;

/** The bytes of a frame as the bridge hands them over: a byte buffer, or a list of byte values. */
export function frameBytes(answer: unknown): Uint8Array<ArrayBuffer> {
  if (answer instanceof Uint8Array) return new Uint8Array(answer);
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (Array.isArray(answer)) return Uint8Array.from(answer as number[]);
  throw new Error("the frame is not an image");
}

interface FrameImage {
  frame: number;
  url: string;
}

interface Drag {
  start: Point;
  end: Point;
}

export interface ShotMarkEditorProps {
  clip: ImportedClip;
  shots: ShotSelection[];
  peopleNames: string[];
  disabled: boolean;
  onChange(shots: ShotSelection[]): void;
}

/**
 * The editor, rendered again only when one of its props changes: the page renders again at every
 * save of a batch's progress and every change of the settings, which leave the shots as they were.
 */
export const ShotMarkEditor = memo(function ShotMarkEditor({ clip, shots, peopleNames, disabled, onChange }: ShotMarkEditorProps) {
  const [frame, setFrame] = useState(0);
  const [frameImage, setFrameImage] = useState<FrameImage | null>(null);
  const [failedFrame, setFailedFrame] = useState<number | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  // The drag as the pointer handlers see it between renders.
  const dragRef = useRef<Drag | null>(null);
  const pictureRef = useRef<HTMLDivElement>(null);

  // The frame's image: asked for once the frame has settled; only the newest answer is shown, and the
  // object URL of a round is released when a newer round starts or the editor closes.
  useEffect(() => {
    let live = true;
    let url: string | null = null;
    const timer = setTimeout(() => {
      replacementFrame({ draftId: clip.id, frame }).then(
        (answer) => {
          if (!live) return;
          let bytes: Uint8Array<ArrayBuffer>;
          try {
            bytes = frameBytes(answer);
          } catch {
            setFailedFrame(frame);
            return;
          }
          url = URL.createObjectURL(new Blob([bytes], { type: "image/jpeg" }));
          setFrameImage({ frame, url });
          setFailedFrame(null);
        },
        () => {
          if (live) setFailedFrame(frame);
        },
      );
    }, FRAME_DEBOUNCE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
      if (url !== null) {
        // The image goes with its URL: coming back to its frame shows the spinner until a new one comes.
        const released = url;
        URL.revokeObjectURL(released);
        setFrameImage((current) => (current?.url === released ? null : current));
      }
    };
  }, [clip.id, frame]);

  const shotIndex = shotIndexAt(shots, frame);
  const shot = shots[shotIndex];
  const marksHere = marksAt(shot, frame);
  const trackCount = shot ? tracksOf(shot.marks).length : 0;
  const imageReady = frameImage !== null && frameImage.frame === frame && failedFrame !== frame;
  const merged = shotIndex > 0 ? mergeWithPrevious(shots, shotIndex) : null;

  const setDragState = useCallback((next: Drag | null) => {
    dragRef.current = next;
    setDrag(next);
  }, []);

  const pointerPoint = (event: ReactPointerEvent<HTMLDivElement>): Point => {
    const rect = (pictureRef.current ?? event.currentTarget).getBoundingClientRect();
    return pointIn(rect, event.clientX, event.clientY);
  };

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (disabled || !imageReady || event.button !== 0 || !canStartDrag(shot, frame)) return;
    event.preventDefault();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    const point = pointerPoint(event);
    setDragState({ start: point, end: point });
  };

  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const current = dragRef.current;
    if (current === null) return;
    setDragState({ start: current.start, end: pointerPoint(event) });
  };

  const onPointerUp = (event: ReactPointerEvent<HTMLDivElement>) => {
    const current = dragRef.current;
    if (current === null) return;
    setDragState(null);
    const box = boxBetween(current.start, pointerPoint(event));
    if (disabled || box === null) return;
    const next = drawBox(shots, frame, box);
    if (next !== null) onChange(next);
  };

  const moveTo = useCallback(
    (next: number) => {
      setDragState(null);
      setFrame(next);
    },
    [setDragState],
  );

  const split = () => {
    const next = splitAt(shots, frame);
    if (next !== null) onChange(next);
  };

  const ratio = clip.width > 0 && clip.height > 0 ? clip.width / clip.height : 16 / 9;
  const dragBox = drag === null ? null : boxFromDrag(drag);
  const canSplit = canSplitAt(shots, frame);

  return (
    <div className="shot-editor">
      {peopleNames.length > 0 ? (
        <p className="shot-editor-tip">在画面上框住要换的人，角色会自动分配。</p>
      ) : (
        <p className="shot-editor-tip">
          在各个镜头框住要换的人，再<a href="#replacement-person">添加替换角色</a>。
        </p>
      )}
      <div
        ref={pictureRef}
        className={imageReady ? "shot-editor-picture shot-editor-picture-ready" : "shot-editor-picture"}
        style={{ aspectRatio: `${clip.width} / ${clip.height}`, maxWidth: PICTURE_MAX_HEIGHT * ratio }}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={() => setDragState(null)}
      >
        {imageReady ? (
          <img src={frameImage.url} alt={`第 ${shotIndex + 1} 个镜头，${frameTimeText(frame)}`} draggable={false} />
        ) : failedFrame === frame ? (
          <span className="shot-editor-unreadable">{FRAME_UNREADABLE}</span>
        ) : (
          <span className="spinner" aria-hidden="true" />
        )}
        {imageReady &&
          marksHere.map((mark) => {
            const track = markTrack(mark);
            return (
              <div key={track} className="shot-editor-box" style={boxStyle(mark.box)} data-track={track}>
                {drag === null && <span className="shot-editor-box-label">{markLabel(mark, peopleNames, trackCount)}</span>}
                {drag === null && marksHere.length >= 2 && !disabled && (
                  <button
                    type="button"
                    className="shot-editor-box-remove"
                    aria-label={`移除此帧人物 ${track} 的框`}
                    onPointerDown={(event) => event.stopPropagation()}
                    onClick={() => onChange(removeMark(shots, frame, track))}
                  >
                    <CloseSmallIcon />
                  </button>
                )}
              </div>
            );
          })}
        {imageReady && dragBox !== null && <div className="shot-editor-box shot-editor-box-drag" style={boxStyle(dragBox)} />}
      </div>
      <div className="shot-editor-times">
        <span>{frameTimeText(frame)}</span>
        <span>{frameTimeText(clip.frames)}</span>
      </div>
      <input
        type="range"
        className="shot-editor-slider"
        aria-label="选择视频画面"
        min={0}
        max={Math.max(0, clip.frames - 1)}
        step={1}
        value={frame}
        onChange={(event) => moveTo(Number(event.target.value))}
      />
      <ShotChips shots={shots} current={shotIndex} onPick={moveTo} />
      <div className="shot-editor-actions">
        <button type="button" className="btn btn-outline" disabled={disabled || !canSplit} onClick={split}>
          <ScissorsIcon />
          从此帧分镜
        </button>
        {shotIndex > 0 && (
          <button type="button" className="btn btn-outline" disabled={disabled || merged === null} onClick={() => merged && onChange(merged)}>
            与上一镜合并
          </button>
        )}
        {marksHere.length > 0 && (
          <button type="button" className="btn btn-outline" disabled={disabled} onClick={() => onChange(clearFrame(shots, frame))}>
            {marksHere.length >= 2 ? "清除此帧所有标记" : "清除此帧标记"}
          </button>
        )}
      </div>
      {shot && shot.marks.length > 0 && (
        <div className="shot-editor-frames">
          <span className="shot-editor-frames-title">已标记画面</span>
          {markedFrames(shot).map((marked) => (
            <button key={marked} type="button" className="shot-editor-frame" aria-pressed={marked === frame} onClick={() => moveTo(marked)}>
              {frameTimeText(marked)}
            </button>
          ))}
        </div>
      )}
    </div>
  );
});

interface ShotChipsProps {
  shots: ShotSelection[];
  /** The index of the shot the editor is on. */
  current: number;
  /** Moves the editor to a frame. */
  onPick(frame: number): void;
}

/**
 * Whether two renders of the chip row show the same chips: the same shot on, and every chip with the
 * same marked state and the same frame to jump to (the shot's first mark, else its start).
 */
function sameChips(before: ShotChipsProps, after: ShotChipsProps): boolean {
  if (before.current !== after.current || before.onPick !== after.onPick) return false;
  if (before.shots === after.shots) return true;
  if (before.shots.length !== after.shots.length) return false;
  return before.shots.every((shot, index) => {
    const other = after.shots[index];
    return shot.end === other.end && shot.marks[0]?.frame === other.marks[0]?.frame;
  });
}

/**
 * A chip per shot. A long clip has hundreds: the row renders again only when a chip changes (a slider
 * move within the shot, a box after a shot's first mark leave it as it is), and then only the chips
 * that changed.
 */
const ShotChips = memo(function ShotChips({ shots, current, onPick }: ShotChipsProps) {
  return (
    <div className="shot-editor-chips" role="group" aria-label="参考视频镜头">
      {shots.map((item, index) => (
        <ShotChip
          key={index}
          number={index + 1}
          marked={item.marks.length > 0}
          pressed={index === current}
          frame={chipFrame(shots, index)}
          onPick={onPick}
        />
      ))}
    </div>
  );
}, sameChips);

const ShotChip = memo(function ShotChip({
  number,
  marked,
  pressed,
  frame,
  onPick,
}: {
  number: number;
  marked: boolean;
  pressed: boolean;
  frame: number;
  onPick(frame: number): void;
}) {
  return (
    <button type="button" className="shot-editor-chip" aria-pressed={pressed} onClick={() => onPick(frame)}>
      镜头 {number}
      {marked && <CrosshairIcon role="img" aria-hidden={false} aria-label="已标记" />}
    </button>
  );
});

function boxFromDrag(drag: Drag): [number, number, number, number] {
  return [
    Math.min(drag.start.x, drag.end.x),
    Math.min(drag.start.y, drag.end.y),
    Math.max(drag.start.x, drag.end.x),
    Math.max(drag.start.y, drag.end.y),
  ];
}

function boxStyle(box: [number, number, number, number]) {
  return {
    left: `${box[0] * 100}%`,
    top: `${box[1] * 100}%`,
    width: `${(box[2] - box[0]) * 100}%`,
    height: `${(box[3] - box[1]) * 100}%`,
  };
}

const ScissorsIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon {...props}>
    <circle cx="6" cy="6" r="3" />
    <circle cx="6" cy="18" r="3" />
    <path d="M20 4 8.1 15.9M14.5 14.5 20 20M8.1 8.1 12 12" />
  </Icon>
);

const CrosshairIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon width={14} height={14} {...props}>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 3v4M12 17v4M3 12h4M17 12h4" />
  </Icon>
);

const CloseSmallIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon width={12} height={12} {...props}>
    <path d="M6 6l12 12M18 6 6 18" />
  </Icon>
);
