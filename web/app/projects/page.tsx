// The projects page: the signed-in user's projects by type, creating a project and opening it,
// deleting one after a confirmation. A legacy replacement draft is adopted before the first load.
import { useCallback, useEffect, useRef, useState, type FormEvent, type MouseEvent } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";

import { PageHeader } from "../../components/PageHeader.tsx";
import { PageLoader } from "../../components/PageLoader.tsx";
import { PickerDialog } from "../../components/PickerDialog.tsx";
import { assetUrl, nonEmptyMessage, showFailure } from "../../lib/api.ts";
import { createProject, deleteProject, listProjects } from "../../lib/commands.ts";
import { useAuth, useRequireUser } from "../../lib/auth.tsx";
import { sameLogin, useLoadNumbers } from "../../lib/current.ts";
import { adoptReplacementDraft } from "../../lib/replace.ts";
import { deleteConfirm, useConfirm, useToast } from "../../lib/toast.ts";
import { ProjectGrid } from "./ProjectGrid.tsx";
import { ArrowIcon, BinIcon, PlusIcon, TypeIcon } from "./ProjectIcons.tsx";
import {
  IMAGE_PROJECT_UPDATED,
  TABS,
  TAB_KEYS,
  TYPE_KEYS,
  countLabel,
  createProjectArgs,
  defaultCreateType,
  formatRelativeTime,
  projectHref,
  putFirst,
  statusLabel,
  tabFromQuery,
  typeInfo,
  typeKey,
  visibleProjects,
  withoutProject,
  type ProjectSummary,
  type ProjectType,
  type TabKey,
} from "./projects-model.ts";
import "./projects.css";

interface LoadedList {
  userId: string;
  items: ProjectSummary[];
}

export default function ProjectsPage() {
  const ready = useRequireUser();
  const { user } = useAuth();
  if (!ready || !user) return <PageLoader />;
  return <ProjectsView userId={user.id} />;
}

function ProjectsView({ userId }: { userId: string }) {
  const [params, setParams] = useSearchParams();
  const tab = tabFromQuery(params.get("tab"));
  const navigate = useNavigate();
  const toast = useToast();
  const confirm = useConfirm();

  const [list, setList] = useState<LoadedList | null>(null);
  const loads = useLoadNumbers();

  const [dialogOpen, setDialogOpen] = useState(false);
  const [name, setName] = useState("");
  const [createType, setCreateType] = useState<ProjectType>("comic");
  const [creating, setCreating] = useState(false);
  const creatingGuard = useRef(false);
  const nameField = useRef<HTMLInputElement>(null);

  const [deleting, setDeleting] = useState<string | null>(null);
  const deletingGuard = useRef(false);

  // Loading: adopt the legacy draft, then load; reload on every IMAGE_PROJECT_UPDATED.
  useEffect(() => {
    let ended = false;
    const login = sameLogin();
    const current = () => !ended && login();

    const load = async () => {
      const latest = loads.begin();
      try {
        const items = await listProjects({});
        if (current() && latest()) setList({ userId, items: Array.isArray(items) ? items : [] });
      } catch (failure) {
        if (!current() || !latest()) return;
        setList((previous) => (previous && previous.userId === userId ? previous : { userId, items: [] }));
        const message = nonEmptyMessage(failure);
        if (message) toast.error(message);
      }
    };
    const onUpdated = () => {
      if (current()) void load();
    };

    void (async () => {
      try {
        await adoptReplacementDraft(userId);
      } catch (failure) {
        const message = nonEmptyMessage(failure);
        if (current() && message) toast.error(message);
      }
      if (!current()) return;
      window.addEventListener(IMAGE_PROJECT_UPDATED, onUpdated);
      void load();
    })();

    return () => {
      ended = true;
      window.removeEventListener(IMAGE_PROJECT_UPDATED, onUpdated);
    };
  }, [userId, toast, loads]);

  useEffect(() => {
    if (dialogOpen) nameField.current?.focus();
  }, [dialogOpen]);

  const openDialog = useCallback(() => {
    setName("");
    setCreateType(defaultCreateType(tab));
    setDialogOpen(true);
  }, [tab]);

  const closeDialog = useCallback(() => setDialogOpen(false), []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (creatingGuard.current) return;
    const args = createProjectArgs(name, createType);
    if (args === null) {
      toast.error("请填写项目名称");
      return;
    }
    creatingGuard.current = true;
    setCreating(true);
    try {
      const project = await createProject({ ...args });
      loads.skip();
      setList((previous) => (previous ? { ...previous, items: putFirst(previous.items, project) } : previous));
      setDialogOpen(false);
      navigate(projectHref(project));
    } catch (failure) {
      showFailure(failure, "创建失败");
    } finally {
      creatingGuard.current = false;
      setCreating(false);
    }
  };

  const remove = async (event: MouseEvent, project: ProjectSummary) => {
    event.preventDefault();
    event.stopPropagation();
    if (deletingGuard.current) return;
    deletingGuard.current = true;
    try {
      const login = sameLogin();
      const yes = await confirm(deleteConfirm("删除项目", typeInfo(project.type).deleteMessage));
      if (!yes || !login()) return;
      setDeleting(project.id);
      try {
        await deleteProject({ projectId: project.id });
        loads.skip();
        setList((previous) => (previous ? { ...previous, items: withoutProject(previous.items, project.id) } : previous));
        window.dispatchEvent(new Event(IMAGE_PROJECT_UPDATED));
      } catch (failure) {
        showFailure(failure, "删除失败");
      }
    } finally {
      deletingGuard.current = false;
      setDeleting(null);
    }
  };

  const loaded = list !== null && list.userId === userId;
  const shown = loaded ? visibleProjects(list.items, tab) : [];

  return (
    <div className="projects-page">
      <PageHeader
        title="我的项目"
        description={TABS[tab].description}
        actions={
          <button type="button" className="btn btn-primary" onClick={openDialog}>
            <PlusIcon width={16} height={16} />
            新建项目
          </button>
        }
      />

      <div className="projects-tabs segmented" role="group" aria-label="项目分类">
        {TAB_KEYS.map((key) => (
          <button
            key={key}
            type="button"
            className={key === tab ? "segmented-item segmented-item-current projects-tab-current" : "segmented-item"}
            aria-current={key === tab ? "page" : undefined}
            onClick={() => setParams({ tab: key }, { replace: true, preventScrollReset: true })}
          >
            {TABS[key].label}
          </button>
        ))}
      </div>

      {!loaded ? (
        <p className="projects-loading">加载中…</p>
      ) : shown.length === 0 ? (
        <EmptyList tab={tab} onCreate={openDialog} />
      ) : (
        <ProjectGrid
          projects={shown}
          renderCard={(project) => (
            <ProjectCard key={project.id} project={project} deleting={deleting === project.id} onDelete={(event) => void remove(event, project)} />
          )}
        />
      )}

      {dialogOpen && (
        <PickerDialog title={"新建" + TABS[createType].noun} onClose={closeDialog}>
          <form className="project-create-form" onSubmit={(event) => void submit(event)}>
            <div className="field">
              <span className="field-label" id="project-create-type">
                类型
              </span>
              <div className="project-type-choices" role="group" aria-labelledby="project-create-type">
                {TYPE_KEYS.map((key) => (
                  <button
                    key={key}
                    type="button"
                    className={key === createType ? "project-type-choice project-type-choice-current" : "project-type-choice"}
                    aria-pressed={key === createType}
                    onClick={() => setCreateType(key)}
                  >
                    <TypeIcon type={key} width={16} height={16} />
                    {TABS[key].label}
                  </button>
                ))}
              </div>
            </div>
            <label className="field">
              <span className="field-label">项目名称</span>
              <input
                ref={nameField}
                type="text"
                value={name}
                placeholder={typeInfo(createType).placeholder}
                onChange={(event) => setName(event.target.value)}
              />
            </label>
            <div className="project-create-actions">
              <button type="button" className="btn btn-outline" onClick={closeDialog}>
                取消
              </button>
              <button type="submit" className="btn btn-primary" disabled={creating}>
                {creating ? "创建中…" : "创建并进入"}
              </button>
            </div>
          </form>
        </PickerDialog>
      )}
    </div>
  );
}

function EmptyList({ tab, onCreate }: { tab: TabKey; onCreate(): void }) {
  // The comic tab's empty list shows the folder, as "all" does.
  const icon = tab === "comic" ? "all" : tab;
  return (
    <button type="button" className="projects-empty" onClick={onCreate}>
      <span className="projects-empty-icon">
        <TypeIcon type={icon} width={28} height={28} />
      </span>
      <span className="projects-empty-title">还没有{TABS[tab].noun}</span>
      <span className="projects-empty-hint">点击创建第一个{TABS[tab].noun}</span>
    </button>
  );
}

function ProjectCard({ project, deleting, onDelete }: { project: ProjectSummary; deleting: boolean; onDelete(event: MouseEvent): void }) {
  const type = typeKey(project.type);
  const status = statusLabel(project.status);
  const count = countLabel(project);
  const cover = project.cover_storage_key ? project.cover_storage_key : null;
  return (
    <Link to={projectHref(project)} className={deleting ? "project-card project-card-deleting" : "project-card"} data-project-id={project.id}>
      <div className="project-cover">
        {cover !== null ? (
          <img src={assetUrl(cover) ?? ""} alt={project.name} />
        ) : (
          <span className="project-cover-placeholder">
            <TypeIcon type={project.type} width={40} height={40} />
          </span>
        )}
        <span className="project-badge">
          <span className="project-badge-type" aria-label={TABS[type].label} title={TABS[type].label}>
            <TypeIcon type={project.type} width={14} height={14} />
          </span>
          <span className={`project-status-dot project-status-${status.tone}`} role="img" aria-label={status.text} title={status.text} />
          {count !== null && <span className="project-count">{count}</span>}
        </span>
        <button type="button" className="project-delete" aria-label="删除项目" title="删除项目" disabled={deleting} onClick={onDelete}>
          {deleting ? <span className="spinner" aria-hidden="true" /> : <BinIcon width={16} height={16} />}
        </button>
      </div>
      <div className="project-body">
        <div className="project-name-row">
          <span className="project-name">{project.name}</span>
          <ArrowIcon width={16} height={16} />
        </div>
        <p className="project-script">{project.script !== "" ? project.script : typeInfo(project.type).emptyScript}</p>
        <p className="project-updated">更新于 {formatRelativeTime(project.updated_at)}</p>
      </div>
    </Link>
  );
}
