// The character picker of a shot card: a button with the bound names and a drop-down list of the
// selectable characters (persons and products in video projects, grouped), each toggled by a click.
// An entry that the card's act cannot take is disabled with the reason as its tooltip.
import { memo, useEffect, useRef, useState } from "react";

import { ChevronIcon, Icon } from "../../../components/PickerIcons.tsx";
import { assetUrl } from "../../../lib/api.ts";
import { boundNames } from "./shot-list-model.ts";
import type { PickerCharacter } from "./workspace-types.ts";

import "../../../components/pickers.css";

const NO_REASONS: ReadonlyMap<string, string> = new Map();

export interface ShotCharacterPickerProps {
  video: boolean;
  /** The selectable characters, in list order. */
  characters: readonly PickerCharacter[];
  boundIds: readonly string[];
  /** Characters this card cannot add, with the reason (video projects). */
  unavailable?: ReadonlyMap<string, string>;
  /** A toggle runs. */
  busy: boolean;
  onToggle(id: string): void;
  /** Told when the list opens or closes (the card lifts itself above its neighbours meanwhile). */
  onOpenChange?(open: boolean): void;
}

export const ShotCharacterPicker = memo(function ShotCharacterPicker({
  video,
  characters,
  boundIds,
  unavailable = NO_REASONS,
  busy,
  onToggle,
  onOpenChange,
}: ShotCharacterPickerProps) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    onOpenChange?.(open);
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, onOpenChange]);

  const names = boundNames(boundIds, characters);
  const placeholder = video ? "选择人物或产品…" : "选择角色…";
  const groups = video
    ? [
        { title: "人物", entries: characters.filter((c) => c.kind !== "product") },
        { title: "产品", entries: characters.filter((c) => c.kind === "product") },
      ].filter((group) => group.entries.length > 0)
    : [{ title: "", entries: characters as PickerCharacter[] }];

  return (
    <div className="shot-picker" ref={root}>
      <button
        type="button"
        className={"picker-trigger shot-picker-button" + (names === "" ? " is-placeholder" : "")}
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={busy}
        onClick={() => setOpen((was) => !was)}
      >
        <span className="picker-trigger-value shot-picker-names">{names === "" ? placeholder : names}</span>
        <ChevronIcon className={"picker-trigger-chevron" + (open ? " picker-trigger-chevron-open" : "")} />
      </button>
      {open && (
        <div className="popover-surface shot-picker-list" role="listbox" aria-multiselectable="true">
          {characters.length === 0 ? (
            <p className="shot-picker-empty">{video ? "角色库为空，请先创建人物或产品" : "角色库为空，请先创建角色"}</p>
          ) : (
            groups.map((group) => (
              <div key={group.title || "all"} className="shot-picker-group" role="group" aria-label={group.title || undefined}>
                {group.title !== "" && <p className="shot-picker-group-title">{group.title}</p>}
                {group.entries.map((character) => {
                  const bound = boundIds.includes(character.id);
                  const reason = bound ? undefined : unavailable.get(character.id);
                  const image = assetUrl(character.primary_image_storage_key);
                  return (
                    <button
                      key={character.id}
                      type="button"
                      role="option"
                      aria-selected={bound}
                      className={"popover-item shot-picker-entry" + (bound ? " is-bound" : "")}
                      disabled={busy || reason !== undefined}
                      title={reason}
                      onClick={() => onToggle(character.id)}
                    >
                      {image ? (
                        <img className="shot-picker-avatar" src={image} alt="" loading="lazy" decoding="async" />
                      ) : (
                        <span className="shot-picker-avatar shot-picker-initial" aria-hidden="true">
                          {Array.from(character.name)[0] ?? ""}
                        </span>
                      )}
                      <span className="shot-picker-name">{character.name}</span>
                      {video && character.kind !== "product" && character.voice_id && <span className="shot-picker-voice">已绑定音色</span>}
                      {bound && (
                        <Icon className="shot-picker-check">
                          <path d="M5 12l5 5L20 7" />
                        </Icon>
                      )}
                    </button>
                  );
                })}
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
});
