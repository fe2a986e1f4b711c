// Which shot cards of the storyboard are whole. A whole card is a few dozen elements with their own
// state (fields, pickers, save status); a storyboard of hundreds of shots would build, style and lay
// out all of them before the tab could be used. So the first cards are whole at once, and every
// other shot holds a cheap stand-in of the same size in its place until it comes near the screen; it
// then becomes its card and stays one (a card never goes back, so nothing typed in it is dropped).
import { useRef, type RefObject } from "react";

import { useNearScreen } from "../../../lib/near-screen.ts";

/** Cards whole from the start: a first screen of comic cards (about 250 px) or video cards (about 420 px). */
export const FIRST_COMIC_CARDS = 8;
export const FIRST_VIDEO_CARDS = 4;
/** The class of a stand-in; it carries the card's shot id, so the order is read from the page as before. */
export const PENDING_SHOT_CLASS = "shot-card-pending";

/**
 * Watches the stand-ins inside `list` and answers whether the shot `id` at `position` (from 0, in the
 * whole storyboard) is shown as its whole card; the first `first` are whole from the start.
 */
export function useWholeShots(list: RefObject<HTMLElement | null>, first: number): (id: string, position: number) => boolean {
  const { watching, near } = useNearScreen(list, "." + PENDING_SHOT_CLASS, "shotId");

  // A card once whole stays whole, wherever a new order puts it.
  const shown = useRef(new Set<string>());
  return (id, position) => {
    if (!watching || near.has(id) || shown.current.has(id)) return true;
    if (position >= first) return false;
    shown.current.add(id);
    return true;
  };
}
