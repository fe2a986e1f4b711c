// Which stand-ins of a long list have come near the screen. Long lists (the projects grid, the
// storyboard's shot cards) draw their first screen whole and hold a cheap stand-in of each other
// item's size until it comes within a screen of the view; a stand-in that has come near is
// reported once and not watched again.
import { useEffect, useRef, useState, type RefObject } from "react";

/** How far from the screen a stand-in counts as near: one screen above and below. */
const NEAR_MARGIN = "100% 0px";

export interface NearScreen {
  /** False where nothing can tell what is near the screen: every item is then drawn whole. */
  watching: boolean;
  /** The ids of the stand-ins that have come near. */
  near: ReadonlySet<string>;
}

/**
 * Watches the elements matching `pendingSelector` inside `container` after every render, and
 * collects the id in the data attribute `idKey` (a `dataset` key) of each one that comes near.
 */
export function useNearScreen(container: RefObject<HTMLElement | null>, pendingSelector: string, idKey: string): NearScreen {
  const observer = useRef<IntersectionObserver | null>(null);
  const [near, setNear] = useState<ReadonlySet<string>>(() => new Set());
  const [watching, setWatching] = useState(true);

  useEffect(() => {
    if (typeof IntersectionObserver !== "function") {
      // Nothing can tell what is near the screen: every item is drawn whole.
      setWatching(false);
      return;
    }
    const watcher = new IntersectionObserver(
      (entries) => {
        const reached: string[] = [];
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const id = (entry.target as HTMLElement).dataset[idKey];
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
  }, [idKey]);

  // After every render: watch the stand-ins now in the container (observing one twice does nothing).
  useEffect(() => {
    const watcher = observer.current;
    if (!watcher || !container.current) return;
    for (const pending of container.current.querySelectorAll(pendingSelector)) watcher.observe(pending);
  });

  return { watching, near };
}
