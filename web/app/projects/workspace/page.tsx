// The project workspace of a comic or a video project: the guard and the redirects of the other
// project types, the tab bar of the project's kind, and the active tab. Switching tabs drops the tab
// that was shown (its timers stop); the new one loads afresh. The chosen tab outlives a change of the
// project id while the page stays open.
import { useCallback, useEffect, useState, type SVGProps } from "react";
import { useNavigate } from "react-router";

import { BackLink } from "../../../components/BackLink.tsx";
import { PageHeader } from "../../../components/PageHeader.tsx";
import { PageLoader } from "../../../components/PageLoader.tsx";
import { DownloadIcon, Icon, SparklesIcon } from "../../../components/PickerIcons.tsx";
import { getProject } from "../../../lib/commands.ts";
import { useAuth, useRequireProjectId } from "../../../lib/auth.tsx";
import { routeTitle } from "../../route-table.ts";
import { RewriteNoticeDialog, useActRewrite } from "./act-rewrite.tsx";
import { ComicExportPanel } from "./comic-export.tsx";
import { ImageWorkbenchPanel } from "./image-workbench.tsx";
import { StoryboardPanel } from "./storyboard-panel.tsx";
import { VideoExportPanel } from "./video-merge.tsx";
import type { RewriteRequest } from "./video-segments-model.ts";
import { VideoSegmentsPanel } from "./video-segments.tsx";
import {
  RELOAD_PROJECT,
  WORKSPACE_TABS,
  activeTab,
  backHref,
  pageKey,
  redirectFor,
  resolutionAfterFailure,
  workspaceKind,
  type Resolution,
  type TabIcon,
  type TabKey,
  type WorkspaceKind,
} from "./workspace-model.ts";
import "./workspace.css";

export default function WorkspacePage() {
  const projectId = useRequireProjectId("/projects");
  const { user } = useAuth();
  const key = pageKey(user?.id, projectId);
  const navigate = useNavigate();
  const [resolution, setResolution] = useState<Resolution | null>(null);
  const [reads, setReads] = useState(0);
  const [chosen, setChosen] = useState<TabKey>("storyboard");
  // The act rewrite of the page's project, started from the video tab and shown by the storyboard;
  // only video projects have one, so it is looked for once the project is known to be one.
  const videoProject = resolution !== null && resolution.key === key && "kind" in resolution && resolution.kind === "video";
  const rewrite = useActRewrite(videoProject ? projectId : null);
  const startRewrite = rewrite.start;
  const requestRewrite = useCallback(
    (request: RewriteRequest) => {
      setChosen("storyboard");
      void startRewrite(request);
    },
    [startRewrite],
  );

  useEffect(() => {
    if (key === null || projectId === null) return;
    let alive = true;
    getProject({ projectId }).then(
      (project) => {
        if (!alive) return;
        const elsewhere = redirectFor(project.type, projectId);
        if (elsewhere !== null) navigate(elsewhere, { replace: true });
        else setResolution({ key, kind: workspaceKind(project.type) });
      },
      (failure: unknown) => {
        if (alive) setResolution(resolutionAfterFailure(key, failure));
      },
    );
    return () => {
      alive = false;
    };
  }, [key, projectId, reads, navigate]);

  const readAgain = useCallback(() => {
    setResolution(null);
    setReads((count) => count + 1);
  }, []);

  if (key === null || projectId === null || resolution === null || resolution.key !== key) return <PageLoader />;

  if ("error" in resolution) {
    return (
      <div className="workspace">
        <WorkspaceHeading kind={null} />
        <div className="panel-card workspace-unreadable">
          <p role="alert">{resolution.error}</p>
          <button type="button" className="btn btn-primary" onClick={readAgain}>
            {RELOAD_PROJECT}
          </button>
        </div>
      </div>
    );
  }

  const kind = resolution.kind;
  const current = activeTab(kind, chosen);
  return (
    <div className="workspace">
      <WorkspaceHeading kind={kind} />
      <div className="segmented" role="tablist" aria-label="项目工作台">
        {WORKSPACE_TABS[kind].map((tab) => (
          <button
            key={tab.key}
            type="button"
            role="tab"
            id={"workspace-tab-" + tab.key}
            aria-selected={tab.key === current}
            aria-controls="workspace-panel"
            className={tab.key === current ? "segmented-item segmented-item-current workspace-tab" : "segmented-item workspace-tab"}
            onClick={() => setChosen(tab.key)}
          >
            <TabGlyph icon={tab.icon} />
            {tab.label}
          </button>
        ))}
      </div>
      <div className="workspace-panel" id="workspace-panel" role="tabpanel">
        {current === "storyboard" && <StoryboardPanel key={projectId} projectId={projectId} video={kind === "video"} rewrite={rewrite.state} />}
        {current === "generate" && <ImageWorkbenchPanel key={projectId} projectId={projectId} />}
        {current === "export" && kind === "comic" && <ComicExportPanel key={projectId} projectId={projectId} />}
        {current === "video" && <VideoSegmentsPanel key={projectId} projectId={projectId} onRewriteAct={requestRewrite} rewriteBusy={rewrite.busy} />}
        {current === "export" && kind === "video" && <VideoExportPanel key={projectId} projectId={projectId} />}
      </div>
      {rewrite.showNotice && <RewriteNoticeDialog label={rewrite.state?.label || "本幕"} onClose={rewrite.acknowledge} />}
    </div>
  );
}

/** The link back to the projects page of the project's kind, over the page's heading. */
function WorkspaceHeading({ kind }: { kind: WorkspaceKind | null }) {
  return (
    <>
      <BackLink href={backHref(kind ?? "comic")} text="项目" />
      <PageHeader title={routeTitle("/projects/workspace")} />
    </>
  );
}

function TabGlyph({ icon }: { icon: TabIcon }) {
  if (icon === "notebook") return <NotebookIcon />;
  if (icon === "sparkles") return <SparklesIcon />;
  if (icon === "clapperboard") return <ClapperboardIcon />;
  return <DownloadIcon />;
}

const NotebookIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon {...props}>
    <path d="M6 3h12a1 1 0 0 1 1 1v16a1 1 0 0 1-1 1H6z" />
    <path d="M4 7h2M4 12h2M4 17h2M10 8h6M10 12h6M10 16h4" />
  </Icon>
);

const ClapperboardIcon = (props: SVGProps<SVGSVGElement>) => (
  <Icon {...props}>
    <path d="M4 10h16v10a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1z" />
    <path d="m4 10 1.2-5.4a1 1 0 0 1 1.2-.8l12.8 2.9a1 1 0 0 1 .8 1.2L19.6 10M8.5 4.6l2 4.6M13.5 5.7l2 4.6" />
  </Icon>
);
