// The characters page: people and products, one kind at a time. Each entry's reference sheet is
// drawn in the background; the page shows the entry's status, saves a reviewed sheet, regenerates,
// edits (sources, style, voice, main sheet, sheets) and deletes entries. While any entry generates the
// lists are read again every 2000 ms; a numbered load is used only while it is the latest.
import { useCallback, useRef, useState } from "react";

import { ImagePreview } from "../../components/ImagePreview.tsx";
import { PageHeader } from "../../components/PageHeader.tsx";
import { PageLoader } from "../../components/PageLoader.tsx";
import { readReferenceSources } from "../../components/reference-images.ts";
import { useLibraryList } from "../../components/library-list.ts";
import { finishedSince, type StatusMemory } from "../../components/status-memory.ts";
import { useVoiceCatalog } from "../../components/voice-catalog.ts";
import { ApiError, assetUrl, cloudToken } from "../../lib/api.ts";
import { createCharacter, deleteCharacter, finalizeCharacter, listCharacters, listStyles, regenerateCharacterImage } from "../../lib/commands.ts";
import { useAuth, useRequireUser } from "../../lib/auth.tsx";
import { sameLogin } from "../../lib/current.ts";
import { emitToast, useConfirm } from "../../lib/toast.ts";
import {
  EMPTY_PERSON,
  EMPTY_PRODUCT,
  activeStyles,
  characterKind,
  characterOutcomeToast,
  deleteConfirmation,
  personCreateBody,
  personFormReady,
  productCreateBody,
  productFormReady,
  type CharacterKind,
  type CharacterView,
  type PersonForm,
  type ProductForm,
  type StyleOption,
} from "./characters-model.ts";
import { CharacterCard } from "./character-card.tsx";
import { CharacterEditor } from "./character-editor.tsx";
import { PersonFields, ProductFields } from "./character-fields.tsx";
import { showCharacterError as showError } from "./character-error.ts";
import "../library.css";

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
  const [characters, styles] = await Promise.all([listCharacters({}), listStyles({})]);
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
              {kind === "person" ? "人物图生成后，请预览并保存；期间可继续创建下一个。" : "产品图生成后，请预览并保存，再到视频分镜绑定产品。"}
            </p>
          </form>
        </aside>
        <section className="library-list" aria-label="角色列表">
          {entries === null ? (
            <p className="library-loading">加载中…</p>
          ) : shown.length === 0 ? (
            <p className="library-empty">{kind === "person" ? "还没有角色，在左侧创建第一个吧。" : "还没有产品，在左侧上传参考图创建第一个吧。"}</p>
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
