// The grid of project cards. A whole card is some thirty elements (cover, badge, icons, delete
// button, texts); a workspace of thousands of projects would build, style and lay out all of them
// before the page could be used. So the first screen's cards are whole at once, and every other
// project holds a cheap stand-in of the same size in its place until it comes near the screen; it
// then becomes its card and stays one. The order is the list's.
import { useEffect, useRef, useState, type ReactNode } from "react";

import type { ProjectSummary } from "./projects-model.ts";

/** Cards whole from the start: more than one screen of the widest grid (three columns). */
export const FIRST_CARDS = 24;
/** How far from the screen a stand-in becomes its card: one screen above and below. */
const NEAR_MARGIN = "100% 0px";
const PENDING_SELECTOR = ".project-card-pending";

export function ProjectGrid({ projects, renderCard }: { projects: readonly ProjectSummary[]; renderCard(project: ProjectSummary): ReactNode }) {
  const grid = useRef<HTMLDivElement>(null);
  const observer = useRef<IntersectionObserver | null>(null);
  const [near, setNear] = useState<ReadonlySet<string>>(() => new Set());
  const [watching, setWatching] = useState(true);

  useEffect(() => {
    if (typeof IntersectionObserver !== "function") {
      // Nothing can tell what is near the screen: every card is whole.
      // eslint-disable-next-line react-hooks/set-state-in-effect -- one render, only without the observer
      setWatching(false);
      return;
    }
    const watcher = new IntersectionObserver(
      (entries) => {
        const reached: string[] = [];
        for (const entry of entries) {
          if (!entry.isIntersecting) continue;
          const id = (entry.target as HTMLElement).dataset.projectId;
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

  // After every render: watch the stand-ins now in the grid (observing one twice does nothing).
  useEffect(() => {
    const watcher = observer.current;
    if (!watcher || !grid.current) return;
    for (const pending of grid.current.querySelectorAll(PENDING_SELECTOR)) watcher.observe(pending);
  });

  return (
    <div className="projects-grid" ref={grid}>
      {projects.map((project, position) =>
        !watching || position < FIRST_CARDS || near.has(project.id) ? (
          renderCard(project)
        ) : (
          <div key={project.id} className="project-card-pending" data-project-id={project.id} aria-hidden="true">
            <div className="project-cover" />
          </div>
        ),
      )}
    </div>
  );
}
