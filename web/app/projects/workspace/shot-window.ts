// Which shot cards of the storyboard are whole. A whole card is a few dozen elements with their own
// state (fields, pickers, save status); a storyboard of hundreds of shots would build, style and lay
// out all of them before the tab could be used. So the first cards are whole at once, and every
// other shot holds a cheap stand-in of the same size in its place until it comes near the screen; it
// then becomes its card and stays one (a card never goes back, so nothing typed in it is dropped).
import { useEffect, useRef, useState, type RefObject } from "react";

/** Cards whole from the start: a first screen of comic cards (about 250 px) or video cards (about 420 px). */
export const FIRST_COMIC_CARDS = 8;
export const FIRST_VIDEO_CARDS = 4;
/** How far from the screen a stand-in becomes its card: one screen above and below. */
const NEAR_MARGIN = "100% 0px";
/** The class of a stand-in; it carries the card's shot id, so the order is read from the page as before. */
export const PENDING_SHOT_CLASS = "shot-card-pending";

/**
 * Watches the stand-ins inside `list` and answers whether the shot `id` at `position` (from 0, in the
 * whole storyboard) is shown as its whole card; the first `first` are whole from the start.
 */
export function useWholeShots(list: RefObject<HTMLElement | null>, first: number): (id: string, position: number) => boolean {
  const observer = useRef<IntersectionObserver | null>(null);
  const [near, setNear] = useState<ReadonlySet<string>>(() => new Set());
  const [watching, setWatching] = useState(true);

  useEffect(() => {
    if (typeof IntersectionObserver !== "function") {
      // Nothing can tell what is near the screen: every card is whole.
      setWatching(false);
      return;
    }
    const watcher = new IntersectionObserver(
      (entries) => {
        const reached: string[] = [];
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const id = (entry.target as HTMLElement).dataset.shotId;
          if (id !== undefined) reached.push(id);
          watcher.unobserve(entry.target);
        }
        if (reached.length > 0) setNear((previous) => new Set([...previous, ...reached]));
      },
      { rootMargin: NEAR_MARGIN },
    );
    observer.current = watcher;
    return () => {
      watcher.disconnect();
      observer.current = null;
    };
  }, []);

  // After every render: watch the stand-ins now in the list (observing one twice does nothing).
  useEffect(() => {
    const watcher = observer.current;
    if (!watcher || !list.current) return;
    for (const pending of list.current.querySelectorAll("." + PENDING_SHOT_CLASS)) watcher.observe(pending);
  });

  // A card once whole stays whole, wherever a new order puts it.
  const shown = useRef(new Set<string>());
  return (id, position) => {
    if (!watching || near.has(id) || shown.current.has(id)) return true;
    if (position >= first) return false;
    shown.current.add(id);
    return true;
  };
}
