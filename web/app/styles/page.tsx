// The styles page: every style of the workspace as a card by its status, the form for a new custom
// style, saving a reviewed preview, regenerating, editing and deleting custom styles. While any style
// generates, the list is read again every 2000 ms; each style that leaves "generating" gets one toast.
import { useState } from "react";

import { ImagePreview } from "../../components/ImagePreview.tsx";
import { PageHeader } from "../../components/PageHeader.tsx";
import {
  DeleteButton,
  FadedPicture,
  FailedMark,
  GeneratingMark,
  LibraryCard,
  LibraryPicture,
  PendingBadge,
  RegenerateButton,
  useCardSave,
} from "../../components/LibraryCard.tsx";
import { PageLoader } from "../../components/PageLoader.tsx";
import { NoImageIcon } from "../../components/PickerIcons.tsx";
import { useLibraryList } from "../../components/library-list.ts";
import type { StatusMemory } from "../../components/status-memory.ts";
import { assetUrl, cloudToken } from "../../lib/api.ts";
import { createStyle, deleteStyle, finalizeStyle, listStyles, regenerateStylePreview, updateStyle } from "../../lib/commands.ts";
import { useAuth, useRequireUser } from "../../lib/auth.tsx";
import { deleteConfirm, emitToast, useConfirm } from "../../lib/toast.ts";
import { BLANK_STYLE_PROMPT, createStyleBody, finalizeStyleArgs, styleErrorText, styleOutcomeToasts, type StyleView } from "./styles-model.ts";
import "../library.css";

function showError(failure: unknown): void {
  const message = styleErrorText(failure);
  if (message !== "") emitToast({ type: "error", message });
}

const readStyles = () => listStyles({});
const sameList = (answer: StyleView[]) => answer;

function announceStyles(memory: StatusMemory, next: readonly StyleView[]): void {
  for (const toast of styleOutcomeToasts(memory, next)) emitToast(toast);
}

export default function StylesPage() {
  const ready = useRequireUser();
  const { user } = useAuth();
  if (!ready || !user) return <PageLoader />;
  return <StylesView />;
}

function StylesView() {
  const confirm = useConfirm();
  const list = useLibraryList<StyleView>({
    read: readStyles,
    accept: sameList,
    announce: announceStyles,
    onFailure: showError,
  });
  const styles = list.items;
  const { alive, load } = list;
  const applyOne = list.put;

  const [prompt, setPrompt] = useState("");
  const [name, setName] = useState("");
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [preview, setPreview] = useState<StyleView | null>(null);

  const create = async () => {
    if (creating) return;
    const body = createStyleBody(name, prompt);
    if (body === null) {
      emitToast({ type: "error", message: BLANK_STYLE_PROMPT });
      return;
    }
    setCreating(true);
    try {
      const style = await createStyle({ body, ...cloudToken() });
      if (!alive()) return;
      applyOne(style);
      setPrompt("");
      setName("");
    } catch (failure) {
      showError(failure);
    } finally {
      if (alive()) setCreating(false);
    }
  };

  const regenerate = async (style: StyleView) => {
    try {
      const answer = await regenerateStylePreview({ styleId: style.id, ...cloudToken() });
      if (alive()) applyOne(answer);
    } catch (failure) {
      showError(failure);
    }
  };

  const finalize = async (style: StyleView, cardName: string) => {
    try {
      const answer = await finalizeStyle(finalizeStyleArgs(style.id, cardName));
      if (!alive()) return;
      applyOne(answer);
      emitToast({ type: "success", message: "画风已保存" });
    } catch (failure) {
      showError(failure);
    }
  };

  const remove = async (style: StyleView) => {
    const yes = await confirm(deleteConfirm("删除画风", "删除该自定义画风？"));
    if (!yes) return;
    try {
      await deleteStyle({ styleId: style.id });
      if (!alive()) return;
      list.replace((list.current() ?? []).filter((entry) => entry.id !== style.id));
    } catch (failure) {
      showError(failure);
    }
  };

  const closeEditor = () => {
    setEditing(null);
    void load();
  };

  return (
    <div className="library-page">
      <PageHeader title="画风库" description="系统预设不可改；自定义可编辑/删除，生图时绑定使用。" />
      <div className="library-columns">
        <aside className="library-panel">
          <form
            className="library-card library-form"
            onSubmit={(event) => {
              event.preventDefault();
              void create();
            }}
          >
            <h2 className="library-form-title">新建画风</h2>
            <label className="field">
              <span className="field-label">提示词</span>
              <textarea rows={5} value={prompt} placeholder="如：水彩，暖色调，手绘" onChange={(event) => setPrompt(event.target.value)} />
            </label>
            <label className="field">
              <span className="field-label">命名</span>
              <input type="text" value={name} placeholder="画风名称（可留空）" onChange={(event) => setName(event.target.value)} />
            </label>
            <button type="submit" className="btn btn-primary btn-block" disabled={creating}>
              {creating ? "创建中…" : "新建画风"}
            </button>
            <p className="field-hint">创建后自动生成预览，完成后在卡片上保存；期间可继续创建下一个。</p>
          </form>
        </aside>
        <section className="library-list" aria-label="画风列表">
          {styles === null ? (
            <p className="library-loading">加载中…</p>
          ) : (
            <div className="library-grid">
              {styles.map((style) =>
                editing === style.id ? (
                  <StyleEditor key={style.id} style={style} onDone={closeEditor} onCancel={closeEditor} />
                ) : (
                  <StyleCard
                    key={style.id}
                    style={style}
                    onPreview={() => setPreview(style)}
                    onRegenerate={() => regenerate(style)}
                    onFinalize={(cardName) => finalize(style, cardName)}
                    onDelete={() => void remove(style)}
                    onEdit={() => setEditing(style.id)}
                  />
                ),
              )}
            </div>
          )}
        </section>
      </div>
      {preview !== null && (
        <ImagePreview
          images={[{ url: assetUrl(preview.preview_storage_key) ?? "", alt: preview.name }]}
          index={0}
          onClose={() => setPreview(null)}
          onIndex={() => {}}
        />
      )}
    </div>
  );
}

function StyleImage({ style, onPreview }: { style: StyleView; onPreview(): void }) {
  const empty = <NoImageIcon width={28} height={28} />;
  return <LibraryPicture url={assetUrl(style.preview_storage_key)} alt={style.name} label="预览图片" empty={empty} onPreview={onPreview} />;
}

function StyleCard({
  style,
  onPreview,
  onRegenerate,
  onFinalize,
  onDelete,
  onEdit,
}: {
  style: StyleView;
  onPreview(): void;
  onRegenerate(): Promise<void>;
  onFinalize(name: string): Promise<void>;
  onDelete(): void;
  onEdit(): void;
}) {
  const [cardName, setCardName] = useState(style.name);
  const { saving, saveButton } = useCardSave(() => onFinalize(cardName));
  const status = style.status;
  const frame = { kind: "style", id: style.id, status, shape: "square" } as const;

  const text = (
    <>
      <p className="library-prompt">{style.prompt}</p>
    </>
  );
  const deleteButton = <DeleteButton onDelete={onDelete} />;

  if (status === "generating") {
    return (
      <LibraryCard {...frame} picture={<GeneratingMark />}>
        <h3 className="library-name">{style.name}</h3>
        {text}
        <div className="library-actions">{deleteButton}</div>
      </LibraryCard>
    );
  }
  if (status === "pending") {
    const picture = (
      <>
        <StyleImage style={style} onPreview={onPreview} />
        <PendingBadge />
      </>
    );
    return (
      <LibraryCard {...frame} picture={picture}>
        <input
          className="library-name-field"
          type="text"
          aria-label="画风名称"
          value={cardName}
          onChange={(event) => setCardName(event.target.value)}
        />
        {text}
        <div className="library-actions">
          {saveButton}
          <RegenerateButton disabled={saving} onRegenerate={onRegenerate} />
          {deleteButton}
        </div>
      </LibraryCard>
    );
  }
  if (status === "failed") {
    const picture = (
      <>
        <FadedPicture url={assetUrl(style.preview_storage_key)} />
        <FailedMark error={style.error} />
      </>
    );
    return (
      <LibraryCard {...frame} picture={picture}>
        <h3 className="library-name">{style.name}</h3>
        {text}
        <div className="library-actions">
          <RegenerateButton onRegenerate={onRegenerate} />
          {deleteButton}
        </div>
      </LibraryCard>
    );
  }
  const picture = (
    <>
      <StyleImage style={style} onPreview={onPreview} />
      <span className="library-badge">{style.type === "system" ? "预设" : "自定义"}</span>
    </>
  );
  return (
    <LibraryCard {...frame} picture={picture}>
      <h3 className="library-name">{style.name}</h3>
      {text}
      {style.editable && (
        <div className="library-actions">
          <button type="button" className="btn btn-outline library-action" onClick={onEdit}>
            编辑
          </button>
          {deleteButton}
        </div>
      )}
    </LibraryCard>
  );
}

function StyleEditor({ style, onDone, onCancel }: { style: StyleView; onDone(): void; onCancel(): void }) {
  const [name, setName] = useState(style.name);
  const [prompt, setPrompt] = useState(style.prompt);
  const [running, setRunning] = useState<"save" | "regenerate" | null>(null);
  const url = assetUrl(style.preview_storage_key);

  const submit = async (regenerate: boolean) => {
    if (running !== null) return;
    if (prompt.trim() === "") {
      emitToast({ type: "error", message: BLANK_STYLE_PROMPT });
      return;
    }
    setRunning(regenerate ? "regenerate" : "save");
    try {
      await updateStyle({ styleId: style.id, body: { name, prompt } });
      if (regenerate) await regenerateStylePreview({ styleId: style.id, ...cloudToken() });
      setRunning(null);
      onDone();
    } catch (failure) {
      showError(failure);
      setRunning(null);
    }
  };

  return (
    <article className="library-card library-card-editing style-card" data-style-id={style.id} data-status="editing">
      <div className="library-image library-image-square">
        {url ? (
          <img src={url} alt={style.name} />
        ) : (
          <span className="library-image-empty">
            <NoImageIcon width={28} height={28} />
          </span>
        )}
      </div>
      <div className="library-body">
        <input className="library-name-field" type="text" aria-label="画风名称" value={name} onChange={(event) => setName(event.target.value)} />
        <textarea className="library-textarea" aria-label="提示词" rows={4} value={prompt} onChange={(event) => setPrompt(event.target.value)} />
        <p className="field-hint">重生预览会先保存修改，生成完成后直接换图。</p>
        <div className="library-actions">
          <button type="button" className="btn btn-primary library-action" disabled={running !== null} onClick={() => void submit(false)}>
            {running === "save" ? "保存中…" : "保存"}
          </button>
          <button type="button" className="btn btn-outline library-action" disabled={running !== null} onClick={() => void submit(true)}>
            重生预览
          </button>
          <button type="button" className="btn btn-outline library-action" disabled={running !== null} onClick={onCancel}>
            取消
          </button>
        </div>
      </div>
    </article>
  );
}
