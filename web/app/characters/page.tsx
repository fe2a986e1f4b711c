// The characters page: people and products, one kind at a time. Each entry's reference sheet is
// drawn in the background; the page shows the entry's status, saves a reviewed sheet, regenerates,
// edits (sources, style, voice, main sheet, sheets) and deletes entries. While any entry generates the
// lists are read again every 2000 ms; a numbered load is used only while it is the latest.
import { useCallback, useEffect, useRef, useState } from "react";

import { ImagePreview } from "../../components/ImagePreview.tsx";
import { PageHeader } from "../../components/PageHeader.tsx";
import { PageLoader } from "../../components/PageLoader.tsx";
import { BinIcon, NoImageIcon, PersonIcon, ZoomIcon } from "../../components/PickerIcons.tsx";
import { ReferenceImageInput } from "../../components/ReferenceImageInput.tsx";
import { StylePicker } from "../../components/StylePicker.tsx";
import { VoicePicker } from "../../components/VoicePicker.tsx";
import { readReferenceSources, type ReferenceSource } from "../../components/reference-images.ts";
import { useLibraryList } from "../../components/library-list.ts";
import { finishedSince, type StatusMemory } from "../../components/status-memory.ts";
import { useVoiceCatalog, voiceSelection, type VoiceCatalog } from "../../components/voice-catalog.ts";
import { ApiError, assetUrl, cloudToken, generationErrorMessage } from "../../lib/api.ts";
import { createCharacter, deleteCharacter, deleteCharacterImage, finalizeCharacter, listCharacterImages, listCharacters, listClothingSources, listProductSources, listStyles, regenerateCharacterImage, setPrimaryCharacterImage, updateCharacter } from "../../lib/commands.ts";
import { useAuth, useRequireUser } from "../../lib/auth.tsx";
import { sameLogin } from "../../lib/current.ts";
import { emitToast, useConfirm } from "../../lib/toast.ts";
import {
  EMPTY_PERSON,
  EMPTY_PRODUCT,
  activeStyles,
  characterErrorText,
  characterKind,
  characterOutcomeToast,
  countLine,
  deleteConfirmation,
  editorFields,
  editorReady,
  personCreateBody,
  personFormReady,
  productCreateBody,
  productFormReady,
  updateBody,
  updateFailureLine,
  withPrimarySheet,
  type CharacterImageView,
  type CharacterKind,
  type CharacterView,
  type EditorFields,
  type PersonForm,
  type ProductForm,
  type StyleOption,
} from "./characters-model.ts";
import "../library.css";

function showError(failure: unknown): void {
  const message = characterErrorText(failure);
  if (message !== "") emitToast({ type: "error", message });
}

function emitOutcome(entry: CharacterView): void {
  emitToast(characterOutcomeToast(entry));
}

function announceCharacters(memory: StatusMemory, next: readonly CharacterView[]): void {
  for (const entry of finishedSince(memory, next)) emitOutcome(entry);
}

interface LibraryAnswer {
  characters: CharacterView[];
  styles: StyleOption[];
}

async function readLibrary(): Promise<LibraryAnswer> {
  const [characters, styles] = await Promise.all([
    listCharacters({}),
    listStyles({}),
  ]);
  return { characters, styles };
}

export default function CharactersPage() {
  const ready = useRequireUser();
  const { user } = useAuth();
  if (!ready || !user) return <PageLoader />;
  return <CharactersView />;
}

const KINDS: { kind: CharacterKind; label: string }[] = [
  { kind: "person", label: "人物" },
  { kind: "product", label: "产品" },
];

function CharactersView() {
  const confirm = useConfirm();
  const catalog = useVoiceCatalog(true);

  const [styles, setStyles] = useState<StyleOption[]>([]);
  const acceptLibrary = useCallback((answer: LibraryAnswer) => {
    setStyles(activeStyles(Array.isArray(answer.styles) ? answer.styles : []));
    return answer.characters;
  }, []);
  const list = useLibraryList<CharacterView, LibraryAnswer>({
    read: readLibrary,
    accept: acceptLibrary,
    announce: announceCharacters,
  });
  const entries = list.items;
  const { alive, load } = list;

  const [kind, setKind] = useState<CharacterKind>("person");
  const [editing, setEditing] = useState<string | null>(null);
  const [person, setPerson] = useState<PersonForm>(EMPTY_PERSON);
  const [product, setProduct] = useState<ProductForm>(EMPTY_PRODUCT);
  const [creating, setCreating] = useState(false);
  const createLock = useRef(false);
  const [preview, setPreview] = useState<CharacterView | null>(null);

  /** An entry answered by a command: overrules loads in flight and tells a finished outcome now. */
  const directUpdate = (entry: CharacterView) => {
    if (entry.status !== "generating") {
      list.forget(entry.id);
      emitOutcome(entry);
    }
    list.put(entry);
  };

  const formReady = kind === "person" ? personFormReady(person, styles) : productFormReady(product, styles);

  const create = async () => {
    if (createLock.current || !formReady) return;
    createLock.current = true;
    setCreating(true);
    const createdKind = kind;
    try {
      const current = sameLogin();
      let body: Record<string, unknown>;
      if (createdKind === "person") body = personCreateBody(person, await readReferenceSources(person.sources));
      else body = productCreateBody(product, await readReferenceSources(product.sources));
      if (!current()) return;
      const entry = await createCharacter({ body, ...cloudToken() });
      if (!current() || !alive()) return;
      directUpdate(entry);
      if (createdKind === "person") setPerson(EMPTY_PERSON);
      else setProduct(EMPTY_PRODUCT);
    } catch (failure) {
      showError(failure);
    } finally {
      createLock.current = false;
      if (alive()) setCreating(false);
    }
  };

  const regenerate = async (entry: CharacterView) => {
    const current = sameLogin();
    try {
      const answer = await regenerateCharacterImage({ characterId: entry.id, ...cloudToken() });
      if (current() && alive()) directUpdate(answer);
    } catch (failure) {
      showError(failure);
    }
  };

  const finalize = async (entry: CharacterView) => {
    try {
      const answer = await finalizeCharacter({ characterId: entry.id });
      if (!alive()) return;
      list.put(answer);
      emitToast({ type: "success", message: characterKind(answer) === "product" ? "产品已保存" : "角色已保存" });
    } catch (failure) {
      showError(failure);
    }
  };

  const remove = async (entry: CharacterView) => {
    const yes = await confirm(deleteConfirmation(characterKind(entry)));
    if (!yes || !alive()) return;
    const before = list.current();
    list.replace((before ?? []).filter((item) => item.id !== entry.id));
    try {
      await deleteCharacter({ characterId: entry.id });
    } catch (failure) {
      if (!alive()) return;
      list.replace(before ?? []);
      if (failure instanceof ApiError) {
        if (failure.message !== "") emitToast({ type: "error", message: failure.message });
      } else emitToast({ type: "error", message: "删除失败" });
    }
  };

  const switchKind = (next: CharacterKind) => {
    setKind(next);
    setEditing(null);
  };

  const closeEditor = () => {
    setEditing(null);
    void load();
  };

  const shown = (entries ?? []).filter((entry) => characterKind(entry) === kind);

  return (
    <div className="library-page">
      <PageHeader title="角色库" description="管理人物与产品，为分镜和视频提供一致的视觉参考。" />
      <div className="segmented library-kinds" role="group" aria-label="角色库分类">
        {KINDS.map((item) => (
          <button
            key={item.kind}
            type="button"
            className="segmented-item library-kind"
            aria-pressed={item.kind === kind}
            disabled={creating}
            onClick={() => switchKind(item.kind)}
          >
            {item.label}
          </button>
        ))}
      </div>
      <div className="library-columns">
        <aside className="library-panel">
          <form
            className="library-card library-form"
            onSubmit={(event) => {
              event.preventDefault();
              void create();
            }}
          >
            <h2 className="library-form-title">{kind === "person" ? "新建人物" : "新建产品"}</h2>
            {kind === "person" ? (
              <PersonFields form={person} onChange={setPerson} styles={styles} catalog={catalog} disabled={creating} />
            ) : (
              <ProductFields
                form={product}
                onChange={(patch) => setProduct((previous) => ({ ...previous, ...patch }))}
                styles={styles}
                disabled={creating}
                idPrefix="create"
              />
            )}
            <button type="submit" className="btn btn-primary btn-block" disabled={creating || !formReady}>
              {creating ? "创建中…" : "创建"}
            </button>
            <p className="field-hint">
              {kind === "person"
                ? "人物图生成后，请预览并保存；期间可继续创建下一个。"
                : "产品图生成后，请预览并保存，再到视频分镜绑定产品。"}
            </p>
          </form>
        </aside>
        <section className="library-list" aria-label="角色列表">
          {entries === null ? (
            <p className="library-loading">加载中…</p>
          ) : shown.length === 0 ? (
            <p className="library-empty">
              {kind === "person" ? "还没有角色，在左侧创建第一个吧。" : "还没有产品，在左侧上传参考图创建第一个吧。"}
            </p>
          ) : (
            <div className="library-grid">
              {shown.map((entry) =>
                editing === entry.id && entry.status !== "generating" ? (
                  <CharacterEditor
                    key={entry.id}
                    entry={entry}
                    styles={styles}
                    catalog={catalog}
                    onClose={closeEditor}
                    onSaved={closeEditor}
                    onRegenerated={(answer) => {
                      setEditing(null);
                      directUpdate(answer);
                    }}
                  />
                ) : (
                  <CharacterCard
                    key={entry.id}
                    entry={entry}
                    catalog={catalog}
                    onPreview={() => setPreview(entry)}
                    onRegenerate={() => regenerate(entry)}
                    onFinalize={() => finalize(entry)}
                    onDelete={() => void remove(entry)}
                    onEdit={() => setEditing(entry.id)}
                  />
                ),
              )}
            </div>
          )}
        </section>
      </div>
      {preview !== null && preview.primary_image && (
        <ImagePreview
          images={[{ url: assetUrl(preview.primary_image.storage_key) ?? "", alt: preview.name }]}
          index={0}
          onClose={() => setPreview(null)}
          onIndex={() => {}}
        />
      )}
    </div>
  );
}

/** A person's style and reference voice, as the new-person form and the editor both ask for them. */
function StyleAndVoiceFields({
  pickerId,
  styleId,
  voiceId,
  styles,
  catalog,
  disabled,
  onChange,
}: {
  pickerId: string;
  styleId: PersonForm["styleId"];
  voiceId: PersonForm["voiceId"];
  styles: StyleOption[];
  catalog: VoiceCatalog;
  disabled: boolean;
  onChange: (patch: { styleId?: PersonForm["styleId"]; voiceId?: PersonForm["voiceId"] }) => void;
}) {
  return (
    <>
      <div className="field">
        <label className="field-label" htmlFor={pickerId}>
          画风
        </label>
        <StylePicker
          id={pickerId}
          value={styleId}
          styles={styles}
          disabled={disabled}
          onChange={async (next) => onChange({ styleId: next })}
        />
      </div>
      <div className="field">
        <span className="field-label">参考音色</span>
        <VoicePicker
          label="参考音色"
          value={voiceId}
          catalog={catalog}
          disabled={disabled}
          onChange={async (next) => onChange({ voiceId: next })}
        />
      </div>
    </>
  );
}

function PersonFields({
  form,
  onChange,
  styles,
  catalog,
  disabled,
}: {
  form: PersonForm;
  onChange(update: (previous: PersonForm) => PersonForm): void;
  styles: StyleOption[];
  catalog: VoiceCatalog;
  disabled: boolean;
}) {
  const set = (patch: Partial<PersonForm>) => onChange((previous) => ({ ...previous, ...patch }));
  return (
    <>
      <label className="field">
        <span className="field-label">姓名</span>
        <input type="text" value={form.name} placeholder="角色名" onChange={(event) => set({ name: event.target.value })} />
      </label>
      <label className="field">
        <span className="field-label">外貌描述</span>
        <textarea
          rows={4}
          value={form.appearance}
          placeholder="提示：角色提示词，仅描述角色单一形象主体即可，无需填写背景、画风等无关信息。"
          onChange={(event) => set({ appearance: event.target.value })}
        />
      </label>
      <ReferenceImageInput clothing sources={form.sources} disabled={disabled} onChange={(sources) => set({ sources })} />
      <StyleAndVoiceFields
        pickerId="person-style"
        styleId={form.styleId}
        voiceId={form.voiceId}
        styles={styles}
        catalog={catalog}
        disabled={disabled}
        onChange={set}
      />
    </>
  );
}

interface ProductValues {
  name: string;
  size: string;
  styleId: string;
  supplement: string;
  sources: ReferenceSource[];
}

function ProductFields({
  form,
  onChange,
  styles,
  disabled,
  idPrefix,
  sourcesNote,
}: {
  form: ProductValues;
  onChange(patch: Partial<ProductValues>): void;
  styles: StyleOption[];
  disabled: boolean;
  idPrefix: string;
  /** Shown in place of the images while they load or when loading them failed. */
  sourcesNote?: string;
}) {
  return (
    <>
      <label className="field">
        <span className="field-label">名称</span>
        <input
          type="text"
          maxLength={80}
          value={form.name}
          placeholder="例如 黑色保温杯"
          disabled={disabled}
          onChange={(event) => onChange({ name: event.target.value })}
        />
      </label>
      {sourcesNote !== undefined ? (
        <p className="field-hint">{sourcesNote}</p>
      ) : (
        <ReferenceImageInput sources={form.sources} disabled={disabled} onChange={(sources) => onChange({ sources })} />
      )}
      <label className="field">
        <span className="field-label">尺寸参考</span>
        <input
          type="text"
          maxLength={120}
          value={form.size}
          placeholder="例如 高约 22 厘米，直径约 7 厘米"
          disabled={disabled}
          onChange={(event) => onChange({ size: event.target.value })}
        />
        <span className="field-hint">生成视频时用于参考人物和产品的比例。</span>
      </label>
      <div className="field">
        <label className="field-label" htmlFor={idPrefix + "-product-style"}>
          画风
        </label>
        <StylePicker
          id={idPrefix + "-product-style"}
          value={form.styleId}
          styles={styles}
          disabled={disabled}
          onChange={async (styleId) => onChange({ styleId })}
        />
      </div>
      <label className="field">
        <span className="field-label">产品说明</span>
        <textarea
          rows={4}
          maxLength={1200}
          value={form.supplement}
          placeholder="例如 一个哑光黑色保温杯，杯盖顶部有银色标识"
          disabled={disabled}
          onChange={(event) => onChange({ supplement: event.target.value })}
        />
      </label>
    </>
  );
}

function DetailLine({ entry, catalog }: { entry: CharacterView; catalog: VoiceCatalog }) {
  if (characterKind(entry) === "product") {
    return entry.product_size ? <p className="library-detail">尺寸参考 · {entry.product_size}</p> : null;
  }
  const selection = voiceSelection(catalog.voices, entry.voice_id);
  const tone = selection.invalid ? " library-pill-invalid" : selection.selected ? " library-pill-found" : "";
  return (
    <p className="library-detail">
      参考音色 <span className={"library-pill" + tone}>{selection.status}</span>
    </p>
  );
}

function PrimaryImage({ entry, onPreview }: { entry: CharacterView; onPreview(): void }) {
  const url = assetUrl(entry.primary_image?.storage_key);
  if (!url) {
    return (
      <span className="library-image-empty">
        <PersonIcon width={28} height={28} />
        未生成
      </span>
    );
  }
  return (
    <button type="button" className="library-image-button" aria-label="预览形象图" onClick={onPreview}>
      <img src={url} alt={entry.name} />
    </button>
  );
}

function CharacterCard({
  entry,
  catalog,
  onPreview,
  onRegenerate,
  onFinalize,
  onDelete,
  onEdit,
}: {
  entry: CharacterView;
  catalog: VoiceCatalog;
  onPreview(): void;
  onRegenerate(): Promise<void>;
  onFinalize(): Promise<void>;
  onDelete(): void;
  onEdit(): void;
}) {
  const [saving, setSaving] = useState(false);
  const entryKind = characterKind(entry);
  const faded = assetUrl(entry.primary_image?.storage_key);
  const deleteButton = (
    <button type="button" className="btn btn-outline library-action" onClick={onDelete}>
      删除
    </button>
  );
  const texts = (
    <>
      <h3 className="library-name">{entry.name}</h3>
      <p className="library-prompt">{entry.appearance}</p>
      <DetailLine entry={entry} catalog={catalog} />
    </>
  );

  if (entry.status === "generating") {
    return (
      <article className="library-card character-card" data-character-id={entry.id} data-status="generating">
        <div className="library-image library-image-wide">
          {faded && <img className="library-image-faded" src={faded} alt="" />}
          <span className="library-progress">
            <span className="spinner" aria-hidden="true" />
            生成中…
          </span>
        </div>
        <div className="library-body">
          {texts}
          {entryKind === "person" && <div className="library-actions">{deleteButton}</div>}
        </div>
      </article>
    );
  }
  if (entry.status === "pending") {
    const save = async () => {
      setSaving(true);
      try {
        await onFinalize();
      } finally {
        setSaving(false);
      }
    };
    return (
      <article className="library-card library-card-pending character-card" data-character-id={entry.id} data-status="pending">
        <div className="library-image library-image-wide">
          <PrimaryImage entry={entry} onPreview={onPreview} />
          <span className="library-badge library-badge-primary">待保存</span>
        </div>
        <div className="library-body">
          {texts}
          <div className="library-actions">
            <button type="button" className="btn btn-primary library-action" disabled={saving} onClick={() => void save()}>
              {saving ? "保存中…" : "保存"}
            </button>
            <button type="button" className="btn btn-outline library-action" disabled={saving} onClick={() => void onRegenerate()}>
              重新生成
            </button>
            <button type="button" className="btn btn-outline library-action" disabled={saving} onClick={onEdit}>
              编辑
            </button>
            {deleteButton}
          </div>
        </div>
      </article>
    );
  }
  if (entry.status === "failed") {
    return (
      <article className="library-card library-card-failed character-card" data-character-id={entry.id} data-status="failed">
        <div className="library-image library-image-wide">
          {faded && <img className="library-image-faded" src={faded} alt="" />}
          <span className="library-failure">
            <NoImageIcon width={28} height={28} />
            <span className="library-failure-text">{generationErrorMessage(entry.error || "生成失败")}</span>
          </span>
        </div>
        <div className="library-body">
          {texts}
          <div className="library-actions">
            <button type="button" className="btn btn-outline library-action" onClick={() => void onRegenerate()}>
              重新生成
            </button>
            <button type="button" className="btn btn-outline library-action" onClick={onEdit}>
              编辑参考图
            </button>
            {deleteButton}
          </div>
        </div>
      </article>
    );
  }
  const failureLine = updateFailureLine(entry);
  return (
    <article className="library-card character-card" data-character-id={entry.id} data-status={entry.status}>
      <div className="library-image library-image-wide">
        <PrimaryImage entry={entry} onPreview={onPreview} />
      </div>
      <div className="library-body">
        <h3 className="library-name">{entry.name}</h3>
        <p className="library-detail">{countLine(entry)}</p>
        <DetailLine entry={entry} catalog={catalog} />
        {failureLine !== null && <p className="library-error-line">{failureLine}</p>}
        <div className="library-actions">
          <button type="button" className="btn btn-outline library-action" onClick={onEdit}>
            编辑
          </button>
          {deleteButton}
        </div>
      </div>
    </article>
  );
}

function CharacterEditor({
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
    const yes = await confirm({
      title: "删除参考图",
      message: "删除后无法恢复，确定删除该参考图？",
      confirmText: "删除",
      cancelText: "取消",
      danger: true,
    });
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
                  <button
                    type="button"
                    className="icon-button"
                    aria-label="删除参考图"
                    title="删除参考图"
                    onClick={() => void removeSheet(sheet.id)}
                  >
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
