// The grid of project cards. A whole card is some thirty elements (cover, badge, icons, delete
// button, texts); a workspace of thousands of projects would build, style and lay out all of them
// before the page could be used. So the first screen's cards are whole at once, and every other
// project holds a cheap stand-in of the same size in its place until it comes near the screen; it
// then becomes its card and stays one. The order is the list's.
import { useRef, type ReactNode } from "react";

import { useNearScreen } from "../../lib/near-screen.ts";
import type { ProjectSummary } from "./projects-model.ts";

/** Cards whole from the start: more than one screen of the widest grid (three columns). */
export const FIRST_CARDS = 24;

export function ProjectGrid({ projects, renderCard }: { projects: readonly ProjectSummary[]; renderCard(project: ProjectSummary): ReactNode }) {
  const grid = useRef<HTMLDivElement>(null);
  const { watching, near } = useNearScreen(grid, ".project-card-pending", "projectId");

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
