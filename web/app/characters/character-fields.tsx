// The fields of the new-person and new-product forms, and the style and voice of a person, which the
// editor asks for too.

import { ReferenceImageInput } from "../../components/ReferenceImageInput.tsx";
import { StylePicker } from "../../components/StylePicker.tsx";
import { VoicePicker } from "../../components/VoicePicker.tsx";
import { type ReferenceSource } from "../../components/reference-images.ts";
import { type VoiceCatalog } from "../../components/voice-catalog.ts";
import { type PersonForm, type StyleOption } from "./characters-model.ts";

/** A person's style and reference voice, as the new-person form and the editor both ask for them. */
export function StyleAndVoiceFields({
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
        <StylePicker id={pickerId} value={styleId} styles={styles} disabled={disabled} onChange={async (next) => onChange({ styleId: next })} />
      </div>
      <div className="field">
        <span className="field-label">参考音色</span>
        <VoicePicker label="参考音色" value={voiceId} catalog={catalog} disabled={disabled} onChange={async (next) => onChange({ voiceId: next })} />
      </div>
    </>
  );
}

export function PersonFields({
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

export interface ProductValues {
  name: string;
  size: string;
  styleId: string;
  supplement: string;
  sources: ReferenceSource[];
}

export function ProductFields({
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
