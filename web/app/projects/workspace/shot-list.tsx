// The storyboard's shot list, the right-hand column of the "脚本分镜" tab: one editable card per shot
// (grouped into acts in video projects), adding, deleting and reordering by drag and drop. Each card
// keeps its own copies of the fields, saved when a field loses focus after an edit; a card is kept
// by shot id and starts over from the shot when its updated_at changes, except while it holds typed
// text not yet written. Cards are memoised and get only stable callbacks, so typing re-renders one card.
// Cards far from the screen wait as stand-ins of their size until they come near (shot-window.ts).
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent } from "react";

import { Icon } from "../../../components/PickerIcons.tsx";
import { assetUrl } from "../../../lib/api.ts";
import { addShot, deleteShot, reorderShots, updateShot } from "../../../lib/commands.ts";
import { dropWrite, oweWrite, settleWrite, type OwedWrite } from "../../../lib/owed-writes.ts";
import { deleteConfirm, emitToast, useConfirm } from "../../../lib/toast.ts";
import { ShotCharacterPicker } from "./ShotCharacterPicker.tsx";
import { FIRST_COMIC_CARDS, FIRST_VIDEO_CARDS, PENDING_SHOT_CLASS, useWholeShots } from "./shot-window.ts";
import {
  ACTION_FALLBACK,
  EMPTY_STORYBOARD,
  SAVE_FALLBACK,
  VIDEO_LIST_HINT,
  actSections,
  addLabel,
  comicDragOrder,
  dropAfter,
  listHeading,
  mergeToggleAnswer,
  mergeVideoTextAnswer,
  replaceShot,
  saveStatusText,
  sectionHeading,
  selectableCharacters,
  statusPill,
  toggledCharacterIds,
  unavailableCharacters,
  videoCardLabel,
  videoFieldsOf,
  videoSaveBody,
  type SaveStatus,
  type VideoFields,
} from "./shot-list-model.ts";
import { SHOT_CARD_ATTRIBUTE, errorText, type PickerCharacter, type ShotListProps, type ShotView } from "./workspace-types.ts";
import "./shot-list.css";

/** The attribute by which the tab finds a shot's card. */
const cardAttribute = (id: string) => ({ [SHOT_CARD_ATTRIBUTE]: id });

function toastFailure(failure: unknown, fallback: string): void {
  const message = errorText(failure, fallback);
  if (message !== "") emitToast({ type: "error", message });
}

const NO_REASONS: ReadonlyMap<string, string> = new Map();

/** The key under which a shot's unwritten text is owed. */
const owedKey = (shotId: string) => "shot:" + shotId;

/** What a card needs from the list; one object, made once, so the cards' props stay equal. */
interface CardActions {
  /** A text save or toggle answered: put `merge`'s result in the list. */
  replace(id: string, merge: (current: ShotView) => ShotView): void;
  /** Asks, then (`confirmed` told first) deletes and removes the shot; true when it is gone. */
  remove(id: string, confirmed: () => void): Promise<boolean>;
  dragStart(id: string, event: DragEvent<HTMLElement>): void;
  dragEnd(): void;
  dragOver(id: string, event: DragEvent<HTMLElement>): void;
  drop(id: string, event: DragEvent<HTMLElement>): void;
}

/** The grip a card is dragged by. */
function DragHandle({ id, label, actions }: { id: string; label: string; actions: CardActions }) {
  return (
    <button
      type="button"
      className="shot-drag-handle"
      draggable
      aria-label={label}
      title={label}
      onDragStart={(event) => actions.dragStart(id, event)}
      onDragEnd={actions.dragEnd}
    >
      <HandleIcon />
    </button>
  );
}

type DropMark = "before" | "after" | null;

interface DragState {
  dragged: string | null;
  over: string | null;
  after: boolean;
}

const NO_DRAG: DragState = { dragged: null, over: null, after: false };

export function ShotList(props: ShotListProps) {
  const { projectId, video, shots, characters, rewriteTargetIds } = props;
  const confirm = useConfirm();
  const [adding, setAdding] = useState(false);
  const [drag, setDrag] = useState<DragState>(NO_DRAG);
  const listRef = useRef<HTMLElement>(null);
  const isWhole = useWholeShots(listRef, video ? FIRST_VIDEO_CARDS : FIRST_COMIC_CARDS);

  // The callbacks read the newest props through this, so they never change.
  const latest = useRef({ props, adding, confirm, dragged: null as string | null });
  useLayoutEffect(() => {
    latest.current.props = props;
    latest.current.adding = adding;
    latest.current.confirm = confirm;
  });

  const actions = useMemo<CardActions>(() => {
    const busy = () => {
      const { moving, splitRunning, rewriteBusy } = latest.current.props;
      return moving || splitRunning || rewriteBusy;
    };
    const endDrag = () => {
      latest.current.dragged = null;
      setDrag(NO_DRAG);
    };
    return {
      replace(id, merge) {
        latest.current.props.updateShots((list) => replaceShot(list, id, merge));
      },
      async remove(id, confirmed) {
        const ok = await latest.current.confirm(deleteConfirm("删除分镜", "删除该分镜？"));
        if (!ok) return false;
        confirmed();
        try {
          await deleteShot({ shotId: id });
        } catch (failure) {
          toastFailure(failure, ACTION_FALLBACK);
          return false;
        }
        latest.current.props.updateShots((list) => list.filter((shot) => shot.id !== id));
        return true;
      },
      dragStart(id, event) {
        if (busy() || latest.current.adding) {
          event.preventDefault();
          return;
        }
        event.dataTransfer.setData("text/plain", id);
        event.dataTransfer.effectAllowed = "move";
        const card = (event.currentTarget as HTMLElement).closest<HTMLElement>(`[${SHOT_CARD_ATTRIBUTE}]`);
        if (card) {
          const box = card.getBoundingClientRect();
          event.dataTransfer.setDragImage(card, event.clientX - box.left, event.clientY - box.top);
        }
        latest.current.dragged = id;
        setDrag({ dragged: id, over: null, after: false });
      },
      dragEnd: endDrag,
      dragOver(id, event) {
        event.preventDefault();
        const dragged = latest.current.dragged;
        if (dragged === id) {
          event.dataTransfer.dropEffect = "none";
          setDrag((was) => (was.over === null ? was : { ...was, over: null }));
          return;
        }
        event.dataTransfer.dropEffect = "move";
        if (dragged === null || !latest.current.props.video) return;
        const box = event.currentTarget.getBoundingClientRect();
        const after = dropAfter(event.clientY, box.top, box.height);
        setDrag((was) => (was.over === id && was.after === after ? was : { ...was, over: id, after }));
      },
      drop(id, event) {
        event.preventDefault();
        const box = event.currentTarget.getBoundingClientRect();
        const after = dropAfter(event.clientY, box.top, box.height);
        const dragged = latest.current.dragged;
        endDrag();
        const current = latest.current.props;
        if (dragged === null || dragged === id || busy()) return;
        const ids = current.shots.map((shot) => shot.id);
        if (!ids.includes(dragged) || !ids.includes(id)) return;
        let body: Record<string, unknown>;
        if (current.video) {
          body = { placement: { shot_id: dragged, target_shot_id: id, after } };
        } else {
          const order = comicDragOrder(ids, dragged, id);
          if (order === null) return;
          body = { shot_ids: order };
        }
        current.setMoving(true);
        reorderShots({ projectId: current.projectId, body })
          .then(
            (answer) => latest.current.props.updateShots(() => answer),
            (failure) => toastFailure(failure, ACTION_FALLBACK),
          )
          .finally(() => latest.current.props.setMoving(false));
      },
    };
  }, []);

  const add = async () => {
    if (adding) return;
    setAdding(true);
    try {
      const shot = await addShot({ projectId, body: { content: "" } });
      props.updateShots((list) => [...list, shot]);
    } catch (failure) {
      toastFailure(failure, ACTION_FALLBACK);
    } finally {
      setAdding(false);
    }
  };

  const selectable = useMemo(() => selectableCharacters(characters, video), [characters, video]);
  const sections = useMemo(() => (video ? actSections(shots) : null), [shots, video]);
  const targets = useMemo(() => new Set(video ? rewriteTargetIds : []), [rewriteTargetIds, video]);

  const markOf = (id: string): DropMark => (drag.over === id && drag.dragged !== id ? (drag.after ? "after" : "before") : null);

  return (
    <section className={"shot-list" + (video && drag.dragged !== null ? " is-dragging" : "")} aria-label="分镜列表" ref={listRef}>
      <div className="shot-list-header">
        <h2 className="shot-list-title">{listHeading(video, shots.length)}</h2>
        <button type="button" className="btn btn-outline shot-list-add" disabled={adding} onClick={() => void add()}>
          <Icon>
            <path d="M12 5v14M5 12h14" />
          </Icon>
          {addLabel(video, adding)}
        </button>
      </div>
      {video && shots.length > 0 && <p className="shot-list-hint">{VIDEO_LIST_HINT}</p>}
      {shots.length === 0 ? (
        <p className="shot-list-empty">{EMPTY_STORYBOARD}</p>
      ) : sections === null ? (
        <div className="shot-list-cards">
          {shots.map((shot, position) =>
            isWhole(shot.id, position) ? (
              <ComicShotCard
                key={shot.id}
                shot={shot}
                characters={selectable}
                actions={actions}
                dragged={drag.dragged === shot.id}
                mark={markOf(shot.id)}
              />
            ) : (
              <ShotStandIn key={shot.id} id={shot.id} video={false} actions={actions} />
            ),
          )}
        </div>
      ) : (
        sections.map((section, n) => (
          <VideoSection
            key={section.key}
            act={section.act}
            shots={section.shots}
            firstPosition={sections.slice(0, n).reduce((sum, before) => sum + before.shots.length, 0)}
            isWhole={isWhole}
            allCharacters={characters}
            selectable={selectable}
            targets={targets}
            actions={actions}
            drag={drag}
          />
        ))
      )}
    </section>
  );
}

/** One act (or run of act-less shots) of a video storyboard, with the act's character limits. */
function VideoSection({
  act,
  shots,
  firstPosition,
  isWhole,
  allCharacters,
  selectable,
  targets,
  actions,
  drag,
}: {
  act: number;
  shots: ShotView[];
  /** The position of the section's first shot in the whole storyboard. */
  firstPosition: number;
  isWhole(id: string, position: number): boolean;
  allCharacters: readonly PickerCharacter[];
  selectable: readonly PickerCharacter[];
  targets: ReadonlySet<string>;
  actions: CardActions;
  drag: DragState;
}) {
  // The reasons change only when the section's bindings do, so a text save elsewhere in the act
  // leaves the other cards' props equal.
  const bindings = shots.map((shot) => shot.character_ids.join(",")).join("|");
  // eslint-disable-next-line react-hooks/exhaustive-deps -- keyed by the bindings, not the list
  const reasons = useMemo(() => unavailableCharacters(shots, allCharacters, selectable), [bindings, allCharacters, selectable]);
  return (
    <div className="shot-section" role="group" aria-label={sectionHeading(act)}>
      <h3 className="shot-section-title">{sectionHeading(act)}</h3>
      <div className="shot-list-cards">
        {shots.map((shot, i) =>
          isWhole(shot.id, firstPosition + i) ? (
            <VideoShotCard
              key={shot.id}
              shot={shot}
              act={act}
              position={i + 1}
              characters={selectable}
              unavailable={reasons.size === 0 ? NO_REASONS : reasons}
              highlighted={targets.has(shot.id)}
              actions={actions}
              dragged={drag.dragged === shot.id}
              mark={drag.over === shot.id && drag.dragged !== shot.id ? (drag.after ? "after" : "before") : null}
            />
          ) : (
            <ShotStandIn key={shot.id} id={shot.id} video actions={actions} />
          ),
        )}
      </div>
    </div>
  );
}

/**
 * The place of a card far from the screen: the card's size and shot id, and a drop target like the
 * card's (a drag scrolls the list), nothing else until it comes near.
 */
const ShotStandIn = memo(function ShotStandIn({ id, video, actions }: { id: string; video: boolean; actions: CardActions }) {
  return (
    <article
      className={`shot-card ${video ? "shot-card-video" : "shot-card-comic"} ${PENDING_SHOT_CLASS}`}
      {...cardAttribute(id)}
      aria-hidden="true"
      onDragOver={(event) => actions.dragOver(id, event)}
      onDrop={(event) => actions.drop(id, event)}
    />
  );
});

/**
 * A card's copies of its shot's text fields with their dirty flag and save status. They start over
 * from the shot when its updated_at changes, unless typed text is still to be written; what is still
 * to be written on unmount (leaving the tab or the page) is written then, and what is typed and not
 * yet written is owed (kept and sent if the page is reloaded or closed first).
 */
function useCardText<T>(
  shot: ShotView,
  copy: (shot: ShotView) => T,
  write: (shotId: string, fields: T) => Promise<ShotView>,
  merge: (current: ShotView, answer: ShotView) => ShotView,
  actions: CardActions,
  owedAs: (shotId: string, fields: T) => OwedWrite,
) {
  const [seen, setSeen] = useState(shot.updated_at);
  const [fields, setFields] = useState<T>(() => copy(shot));
  const [dirty, setDirty] = useState(false);
  const [status, setStatus] = useState<SaveStatus>("");
  if (seen !== shot.updated_at) {
    setSeen(shot.updated_at);
    if (!dirty) {
      setFields(copy(shot));
      setStatus("");
    }
  }

  const pending = useRef<{ fields: T; dirty: boolean; gone: boolean }>({ fields, dirty, gone: false });
  const helpers = useRef({ id: shot.id, copy, write, merge, actions, owedAs });
  useLayoutEffect(() => {
    pending.current.fields = fields;
    helpers.current = { id: shot.id, copy, write, merge, actions, owedAs };
    if (pending.current.dirty && !pending.current.gone) oweWrite(owedKey(shot.id), owedAs(shot.id, fields));
  });

  const edit = useCallback((update: (fields: T) => T) => {
    pending.current.dirty = true;
    setDirty(true);
    setFields(update);
  }, []);

  /** Loss of focus: write the fields when they were edited. */
  const save = useCallback(() => {
    if (!pending.current.dirty) return;
    pending.current.dirty = false;
    setDirty(false);
    setStatus("saving");
    const { id, write: send, copy: copyOf, merge: mergeInto, actions: list, owedAs: owing } = helpers.current;
    const written = owing(id, pending.current.fields);
    send(id, pending.current.fields).then(
      (answer) => {
        settleWrite(owedKey(id), written);
        // The card's own answer: taken as seen, so the card does not start over.
        setSeen(answer.updated_at);
        if (!pending.current.dirty) setFields(copyOf(answer));
        setStatus("saved");
        list.replace(answer.id, (current) => mergeInto(current, answer));
      },
      (failure) => {
        // A failed write is owed again: the next loss of focus (or leaving) writes once more.
        pending.current.dirty = true;
        setDirty(true);
        setStatus("");
        toastFailure(failure, SAVE_FALLBACK);
      },
    );
  }, []);

  useEffect(
    () => () => {
      const owed = pending.current;
      if (!owed.dirty || owed.gone) return;
      owed.dirty = false;
      const { id, write: send, merge: mergeInto, actions: list, owedAs: owing } = helpers.current;
      const written = owing(id, owed.fields);
      send(id, owed.fields).then(
        (answer) => {
          settleWrite(owedKey(id), written);
          list.replace(answer.id, (current) => mergeInto(current, answer));
        },
        (failure) => toastFailure(failure, SAVE_FALLBACK),
      );
    },
    [],
  );

  /** The shot is being deleted: nothing is owed any more (false: it stays after all). */
  const markGone = useCallback((gone: boolean) => {
    pending.current.gone = gone;
    if (gone) dropWrite(owedKey(helpers.current.id));
  }, []);

  return { fields, edit, save, status, markGone };
}

/** The character binding of a card: one toggle at a time. */
function useToggle(shot: ShotView, video: boolean, unavailable: ReadonlyMap<string, string>, actions: CardActions) {
  const [busy, setBusy] = useState(false);
  const latest = useRef({ shot, unavailable, busy });
  useLayoutEffect(() => {
    latest.current = { shot, unavailable, busy };
  });
  const toggle = useCallback(
    (id: string) => {
      const { shot: current, unavailable: reasons, busy: running } = latest.current;
      if (running) return;
      const bound = current.character_ids.includes(id);
      if (video && !bound && reasons.has(id)) return;
      const next = toggledCharacterIds(current.character_ids, id);
      setBusy(true);
      latest.current.busy = true;
      updateShot({ shotId: current.id, body: { character_ids: next } })
        .then(
          (answer) => actions.replace(current.id, (inList) => mergeToggleAnswer(inList, answer, video)),
          (failure) => toastFailure(failure, SAVE_FALLBACK),
        )
        .finally(() => {
          latest.current.busy = false;
          setBusy(false);
        });
    },
    [video, actions],
  );
  return { busy, toggle };
}

interface CardProps {
  shot: ShotView;
  characters: readonly PickerCharacter[];
  actions: CardActions;
  dragged: boolean;
  mark: DropMark;
}

function cardClass(base: string, dragged: boolean, mark: DropMark, extra = ""): string {
  return base + (dragged ? " is-dragged" : "") + (mark ? " is-over drop-" + mark : "") + extra;
}

function useDelete(shot: ShotView, actions: CardActions, markGone: (gone: boolean) => void) {
  const id = shot.id;
  return useCallback(() => {
    void actions
      .remove(id, () => markGone(true))
      .then((gone) => {
        if (!gone) markGone(false);
      });
  }, [id, actions, markGone]);
}

const DeleteIcon = () => (
  <Icon>
    <path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3" />
  </Icon>
);

const HandleIcon = () => (
  <Icon>
    <circle cx="9" cy="6" r="1" />
    <circle cx="15" cy="6" r="1" />
    <circle cx="9" cy="12" r="1" />
    <circle cx="15" cy="12" r="1" />
    <circle cx="9" cy="18" r="1" />
    <circle cx="15" cy="18" r="1" />
  </Icon>
);

const comicCopy = (shot: ShotView) => shot.content ?? "";
const takeAnswer = (_current: ShotView, answer: ShotView) => answer;

const owedComic = (shotId: string, content: string): OwedWrite => ({ command: "update_shot", args: { shotId, body: { content } } });
const owedVideo = (shotId: string, fields: VideoFields): OwedWrite => ({
  command: "update_shot",
  args: { shotId, body: videoSaveBody(fields) },
});

const writeComic = (shotId: string, content: string) => updateShot({ shotId, body: { content } });
const writeVideo = (shotId: string, fields: VideoFields) => updateShot({ shotId, body: videoSaveBody(fields) });

const ComicShotCard = memo(function ComicShotCard({ shot, characters, actions, dragged, mark }: CardProps) {
  const id = shot.id;
  const text = useCardText(shot, comicCopy, writeComic, takeAnswer, actions, owedComic);
  const { busy, toggle } = useToggle(shot, false, NO_REASONS, actions);
  const [lifted, setLifted] = useState(false);
  const remove = useDelete(shot, actions, text.markGone);
  const thumbnail = assetUrl(shot.selected_image_storage_key);
  const pill = statusPill(shot);

  return (
    <article
      className={cardClass("shot-card shot-card-comic", dragged, mark, lifted ? " is-lifted" : "")}
      {...cardAttribute(id)}
      onDragOver={(event) => actions.dragOver(id, event)}
      onDrop={(event) => actions.drop(id, event)}
    >
      <div className="shot-card-row">
        <DragHandle id={id} label="拖拽排序" actions={actions} />
        <span className="shot-badge">{shot.index + 1}</span>
        {thumbnail && (
          <img className="shot-thumbnail" src={thumbnail} alt={`分镜 ${shot.index + 1}`} loading="lazy" decoding="async" width={40} height={40} />
        )}
        <span className={"shot-pill" + (pill === "已出图" ? " is-done" : "")}>{pill}</span>
        <button type="button" className="shot-delete" aria-label="删除分镜" title="删除分镜" onClick={remove}>
          <DeleteIcon />
        </button>
      </div>
      <textarea
        className="shot-field shot-content"
        placeholder="分镜内容（幕原文，生图时直接作为画面描述）"
        aria-label="分镜内容"
        rows={4}
        value={text.fields}
        onChange={(event) => {
          const value = event.target.value;
          text.edit(() => value);
        }}
        onBlur={text.save}
      />
      <div className="shot-characters">
        <span className="shot-characters-label">角色</span>
        <ShotCharacterPicker
          video={false}
          characters={characters}
          boundIds={shot.character_ids}
          busy={busy}
          onToggle={toggle}
          onOpenChange={setLifted}
        />
      </div>
      <p className="shot-save-status" aria-live="polite">
        {saveStatusText(text.status)}
      </p>
    </article>
  );
});

const VideoShotCard = memo(function VideoShotCard({
  shot,
  act,
  position,
  characters,
  unavailable,
  highlighted,
  actions,
  dragged,
  mark,
}: CardProps & { act: number; position: number; unavailable: ReadonlyMap<string, string>; highlighted: boolean }) {
  const id = shot.id;
  const text = useCardText(shot, videoFieldsOf, writeVideo, mergeVideoTextAnswer, actions, owedVideo);
  const { busy, toggle } = useToggle(shot, true, unavailable, actions);
  const [lifted, setLifted] = useState(false);
  const remove = useDelete(shot, actions, text.markGone);
  const { edit } = text;

  const field = (name: keyof VideoFields, placeholder: string, label?: string) => (
    <input
      type="text"
      className="shot-field"
      placeholder={placeholder}
      aria-label={label ?? placeholder}
      value={text.fields[name]}
      onChange={(event) => {
        const value = event.target.value;
        edit((fields) => ({ ...fields, [name]: value }));
      }}
      onBlur={text.save}
    />
  );
  const area = (name: keyof VideoFields, placeholder: string) => (
    <textarea
      className="shot-field"
      placeholder={placeholder}
      aria-label={placeholder}
      rows={3}
      value={text.fields[name]}
      onChange={(event) => {
        const value = event.target.value;
        edit((fields) => ({ ...fields, [name]: value }));
      }}
      onBlur={text.save}
    />
  );

  return (
    <article
      className={cardClass("shot-card shot-card-video", dragged, mark, (highlighted ? " is-rewrite-target" : "") + (lifted ? " is-lifted" : ""))}
      {...cardAttribute(id)}
      onDragOver={(event) => actions.dragOver(id, event)}
      onDrop={(event) => actions.drop(id, event)}
    >
      <div className="shot-card-row">
        <DragHandle id={id} label="拖拽排序或移到其他幕" actions={actions} />
        <span className="shot-card-label">{videoCardLabel(act, position, shot.index)}</span>
        <button type="button" className="shot-delete" aria-label="删除镜头" title="删除镜头" onClick={remove}>
          <DeleteIcon />
        </button>
      </div>
      <div className="shot-field-pair">
        {field("act_scene", "场景与时段（如 客厅沙发区｜夜晚）", "场景与时段")}
        {field("act_mood", "基调与氛围（如 温暖怀旧，金色逆光）")}
      </div>
      <div className="shot-field-pair">
        {field("shot_size", "景别（如 中景 Medium Shot）")}
        {field("camera", "运镜（如 推镜头 Push In）")}
      </div>
      {area("content", "画面内容（电影级视觉描述：构图、光影、动作、微表情）")}
      {area("audio", "声音/台词（【音效】：… 角色名：… 旁白：…）")}
      <div className="shot-characters">
        <span className="shot-characters-label">人物与产品（自动使用角色库主图作为参考）</span>
        <ShotCharacterPicker
          video
          characters={characters}
          boundIds={shot.character_ids}
          unavailable={unavailable}
          busy={busy}
          onToggle={toggle}
          onOpenChange={setLifted}
        />
      </div>
      <p className="shot-save-status" aria-live="polite">
        {saveStatusText(text.status)}
      </p>
    </article>
  );
});
