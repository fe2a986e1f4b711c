// The editor of one entry: its sources, style, voice and name, its reference sheets and the main one.
import { useEffect, useRef, useState } from "react";

import { ImagePreview } from "../../components/ImagePreview.tsx";
import { BinIcon, ZoomIcon } from "../../components/PickerIcons.tsx";
import { ReferenceImageInput } from "../../components/ReferenceImageInput.tsx";
import { readReferenceSources, type ReferenceSource } from "../../components/reference-images.ts";
import { type VoiceCatalog } from "../../components/voice-catalog.ts";
import { assetUrl, cloudToken } from "../../lib/api.ts";
import {
  deleteCharacterImage,
  listCharacterImages,
  listClothingSources,
  listProductSources,
  regenerateCharacterImage,
  setPrimaryCharacterImage,
  updateCharacter,
} from "../../lib/commands.ts";
import { sameLogin } from "../../lib/current.ts";
import { deleteConfirm, useConfirm } from "../../lib/toast.ts";
import {
  editorFields,
  editorReady,
  updateBody,
  withPrimarySheet,
  type CharacterImageView,
  type CharacterView,
  type EditorFields,
  type StyleOption,
} from "./characters-model.ts";
import { showCharacterError as showError } from "./character-error.ts";
import { ProductFields, StyleAndVoiceFields } from "./character-fields.tsx";

export function CharacterEditor({
  entry,
  styles,
  catalog,
  onClose,
  onSaved,
  onRegenerated,
}: {
  entry: CharacterView;
  styles: StyleOption[];
  catalog: VoiceCatalog;
  onClose(): void;
  onSaved(): void;
  onRegenerated(answer: CharacterView): void;
}) {
  const confirm = useConfirm();
  const [fields, setFields] = useState<EditorFields>(() => editorFields(entry));
  const [sourcesFailed, setSourcesFailed] = useState(false);
  const [sheets, setSheets] = useState<CharacterImageView[] | null>(null);
  const [running, setRunning] = useState<"save" | "regenerate" | null>(null);
  const [viewer, setViewer] = useState<number | null>(null);
  const open = useRef(true);
  const isProduct = fields.kind === "product";

  useEffect(() => {
    open.current = true;
    const id = entry.id;
    listCharacterImages({ characterId: id })
      .then((answer) => open.current && setSheets(Array.isArray(answer) ? answer : []))
      .catch(() => open.current && setSheets([]));
    (isProduct ? listProductSources : listClothingSources)({ characterId: id })
      .then((answer) => {
        if (open.current) setFields((previous) => ({ ...previous, sources: Array.isArray(answer) ? answer : [] }));
      })
      .catch(() => open.current && setSourcesFailed(true));
    return () => {
      open.current = false;
    };
    // The editor loads once per entry it opens on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [entry.id]);

  const ready = editorReady(fields, styles);
  const busy = running !== null;
  const set = (patch: Partial<EditorFields>) => setFields((previous) => ({ ...previous, ...patch }));

  const submit = async (regenerate: boolean) => {
    if (busy || !ready) return;
    if (regenerate && fields.sources === undefined) return;
    if (!regenerate && fields.changed) return;
    setRunning(regenerate ? "regenerate" : "save");
    try {
      const current = sameLogin();
      const sources = fields.changed && fields.sources ? await readReferenceSources(fields.sources) : undefined;
      const body = updateBody(fields, sources);
      if (!current()) return;
      await updateCharacter({ characterId: entry.id, body });
      if (!current()) return;
      let answer: CharacterView | undefined;
      if (regenerate) answer = await regenerateCharacterImage({ characterId: entry.id, ...cloudToken() });
      if (!current() || !open.current) return;
      if (answer) onRegenerated(answer);
      else onSaved();
    } catch (failure) {
      showError(failure);
    } finally {
      if (open.current) setRunning(null);
    }
  };

  const makePrimary = async (imageId: string) => {
    try {
      await setPrimaryCharacterImage({ characterId: entry.id, imageId });
      if (open.current) setSheets((previous) => (previous ? withPrimarySheet(previous, imageId) : previous));
    } catch (failure) {
      showError(failure);
    }
  };

  const removeSheet = async (imageId: string) => {
    const yes = await confirm(deleteConfirm("删除参考图", "删除后无法恢复，确定删除该参考图？"));
    if (!yes || !open.current) return;
    const before = sheets;
    setSheets((previous) => (previous ? previous.filter((sheet) => sheet.id !== imageId) : previous));
    try {
      await deleteCharacterImage({ characterId: entry.id, imageId });
      const answer = await listCharacterImages({ characterId: entry.id });
      if (open.current) setSheets(Array.isArray(answer) ? answer : []);
    } catch (failure) {
      if (open.current) setSheets(before);
      showError(failure);
    }
  };

  let sourcesNote: string | undefined;
  if (sourcesFailed) sourcesNote = "参考图加载失败，请重新打开编辑。";
  else if (fields.sources === undefined) sourcesNote = isProduct ? "正在加载产品参考图…" : "正在加载服饰参考图…";

  const changeSources = (sources: ReferenceSource[]) => set({ sources, changed: true });
  const count = sheets?.length ?? 0;
  const shownSheets = sheets ?? [];

  return (
    <article className="library-card library-card-editing library-editor" data-character-id={entry.id} data-status="editing">
      <div className="library-editor-side">
        <h3 className="library-editor-title">{entry.name}</h3>
        {isProduct ? (
          <ProductFields
            form={{
              name: fields.name,
              size: fields.size,
              styleId: fields.styleId,
              supplement: fields.appearance,
              sources: fields.sources ?? [],
            }}
            onChange={(patch) => {
              const { supplement, sources, ...rest } = patch;
              set({ ...rest, ...(supplement !== undefined ? { appearance: supplement } : {}) });
              if (sources !== undefined) changeSources(sources);
            }}
            styles={styles}
            disabled={busy}
            idPrefix={"edit-" + entry.id}
            sourcesNote={sourcesNote}
          />
        ) : (
          <>
            <label className="field">
              <span className="field-label">外貌描述</span>
              <textarea rows={4} value={fields.appearance} onChange={(event) => set({ appearance: event.target.value })} />
            </label>
            {sourcesNote !== undefined ? (
              <p className="field-hint">{sourcesNote}</p>
            ) : (
              <ReferenceImageInput clothing sources={fields.sources ?? []} disabled={busy} onChange={changeSources} />
            )}
            <StyleAndVoiceFields
              pickerId={"edit-style-" + entry.id}
              styleId={fields.styleId}
              voiceId={fields.voiceId}
              styles={styles}
              catalog={catalog}
              disabled={busy}
              onChange={set}
            />
          </>
        )}
        <div className="library-actions">
          <button
            type="button"
            className="btn btn-primary library-action"
            disabled={busy || !ready || fields.changed}
            onClick={() => void submit(false)}
          >
            {running === "save" ? "保存中…" : "保存"}
          </button>
          <button
            type="button"
            className="btn btn-outline library-action"
            disabled={busy || !ready || fields.sources === undefined}
            onClick={() => void submit(true)}
          >
            {isProduct ? "生成新产品" : "生成新形象"}
          </button>
          <button type="button" className="btn btn-outline library-action" disabled={busy} onClick={onClose}>
            取消
          </button>
        </div>
        <p className="field-hint">
          {!isProduct
            ? "生成新形象会先保存角色设置，完成后自动换为主图。"
            : fields.changed
              ? "已调整产品参考图，请点击「生成新产品」。生成成功后会更新主图。"
              : "生成前会保存产品设置，成功后更新设定图。"}
        </p>
      </div>
      <div className="library-editor-sheets">
        <h4 className="library-editor-title">{isProduct ? `已生成的设定图（${count}）` : `参考图（${count}）`}</h4>
        {sheets === null ? (
          <p className="library-loading">加载中…</p>
        ) : sheets.length === 0 ? (
          <p className="sheet-empty">{isProduct ? "还没有设定图，点击「生成新产品」" : "还没有参考图，点击「生成新形象」"}</p>
        ) : (
          <div className="sheet-grid">
            {sheets.map((sheet, index) => (
              <div key={sheet.id} className="sheet-card" data-sheet-id={sheet.id}>
                <div className="library-image library-image-wide">
                  <button type="button" className="library-image-button" aria-label="预览" onClick={() => setViewer(index)}>
                    <img src={assetUrl(sheet.storage_key) ?? ""} alt={entry.name} />
                    <ZoomIcon className="sheet-zoom" />
                  </button>
                  {sheet.is_primary && <span className="library-badge library-badge-primary">主参考图</span>}
                </div>
                <div className="sheet-footer">
                  <span className="sheet-footer-state">{sheet.is_primary ? "当前主图" : "备选"}</span>
                  {!sheet.is_primary && (
                    <button type="button" className="btn btn-outline library-action" onClick={() => void makePrimary(sheet.id)}>
                      设为主图
                    </button>
                  )}
                  <button type="button" className="icon-button" aria-label="删除参考图" title="删除参考图" onClick={() => void removeSheet(sheet.id)}>
                    <BinIcon />
                  </button>
                </div>
              </div>
            ))}
          </div>
        )}
      </div>
      {viewer !== null && shownSheets.length > 0 && (
        <ImagePreview
          images={shownSheets.map((sheet) => ({ url: assetUrl(sheet.storage_key) ?? "", alt: entry.name }))}
          index={Math.min(viewer, shownSheets.length - 1)}
          onClose={() => setViewer(null)}
          onIndex={setViewer}
          selectLabel="设为主图"
          onSelect={(index) => {
            const sheet = shownSheets[index];
            setViewer(null);
            if (sheet && !sheet.is_primary) void makePrimary(sheet.id);
          }}
        />
      )}
    </article>
  );
}
