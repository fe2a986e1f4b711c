// The card of one person or product in its status, on the library card the styles page shares.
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
import { PersonIcon } from "../../components/PickerIcons.tsx";
import { voiceSelection, type VoiceCatalog } from "../../components/voice-catalog.ts";
import { assetUrl } from "../../lib/api.ts";
import { characterKind, countLine, updateFailureLine, type CharacterView } from "./characters-model.ts";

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
  const empty = (
    <>
      <PersonIcon width={28} height={28} />
      未生成
    </>
  );
  return <LibraryPicture url={assetUrl(entry.primary_image?.storage_key)} alt={entry.name} label="预览形象图" empty={empty} onPreview={onPreview} />;
}

export function CharacterCard({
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
  const { saving, saveButton } = useCardSave(onFinalize);
  const entryKind = characterKind(entry);
  const faded = assetUrl(entry.primary_image?.storage_key);
  const frame = { kind: "character", id: entry.id, status: entry.status, shape: "wide" } as const;
  const deleteButton = <DeleteButton onDelete={onDelete} />;
  const texts = (
    <>
      <h3 className="library-name">{entry.name}</h3>
      <p className="library-prompt">{entry.appearance}</p>
      <DetailLine entry={entry} catalog={catalog} />
    </>
  );

  if (entry.status === "generating") {
    const picture = (
      <>
        <FadedPicture url={faded} />
        <GeneratingMark />
      </>
    );
    return (
      <LibraryCard {...frame} picture={picture}>
        {texts}
        {entryKind === "person" && <div className="library-actions">{deleteButton}</div>}
      </LibraryCard>
    );
  }
  if (entry.status === "pending") {
    const picture = (
      <>
        <PrimaryImage entry={entry} onPreview={onPreview} />
        <PendingBadge />
      </>
    );
    return (
      <LibraryCard {...frame} picture={picture}>
        {texts}
        <div className="library-actions">
          {saveButton}
          <RegenerateButton disabled={saving} onRegenerate={onRegenerate} />
          <button type="button" className="btn btn-outline library-action" disabled={saving} onClick={onEdit}>
            编辑
          </button>
          {deleteButton}
        </div>
      </LibraryCard>
    );
  }
  if (entry.status === "failed") {
    const picture = (
      <>
        <FadedPicture url={faded} />
        <FailedMark error={entry.error} />
      </>
    );
    return (
      <LibraryCard {...frame} picture={picture}>
        {texts}
        <div className="library-actions">
          <RegenerateButton onRegenerate={onRegenerate} />
          <button type="button" className="btn btn-outline library-action" onClick={onEdit}>
            编辑参考图
          </button>
          {deleteButton}
        </div>
      </LibraryCard>
    );
  }
  const failureLine = updateFailureLine(entry);
  return (
    <LibraryCard {...frame} picture={<PrimaryImage entry={entry} onPreview={onPreview} />}>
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
    </LibraryCard>
  );
}
