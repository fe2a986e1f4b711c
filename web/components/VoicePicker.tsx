// The voice chooser: a trigger with the chosen voice's status and a dialog with two filters, the
// catalogue's voices with their samples, and "清除选择". Every opening loads the catalogue afresh.
import { useEffect, useRef, useState, type ReactNode } from "react";

import { cloudUrl } from "../lib/api.ts";
import { PauseIcon, PlayIcon } from "./PickerIcons.tsx";
import { PickerDialog } from "./PickerDialog.tsx";
import { PickerTrigger } from "./PickerTrigger.tsx";
import "./pickers.css";
import { failureText } from "./StylePicker.tsx";
import { voiceSelection, type Voice, type VoiceCatalog } from "./voice-catalog.ts";

export const VOICE_LANGUAGES = ["普通话", "其它"] as const;
export const VOICE_GENDERS = ["男声", "女声"] as const;
export const SAMPLE_FAILED = "音色试听失败，请刷新音色列表后重试";

export function VoicePicker({
  label,
  value,
  catalog,
  onChange,
  disabled,
}: {
  label: string;
  value: string | null;
  catalog: VoiceCatalog;
  onChange(voiceId: string | null): Promise<unknown>;
  disabled?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const selection = voiceSelection(catalog.voices, value);
  return (
    <>
      <PickerTrigger
        label={label}
        value={selection.status}
        invalid={selection.invalid}
        open={open}
        disabled={disabled}
        onOpen={() => {
          setOpen(true);
          void catalog.refresh();
        }}
      />
      {open && (
        <VoicePickerDialog
          label={label}
          value={value}
          catalog={catalog}
          selected={selection.selected}
          onChange={onChange}
          onClose={() => setOpen(false)}
        />
      )}
    </>
  );
}

function FilterGroup({ name, options, value, onPick }: { name: string; options: readonly string[]; value: string; onPick(option: string): void }) {
  return (
    <div className="segmented voice-filter" role="group" aria-label={name}>
      {options.map((option) => (
        <button
          key={option}
          type="button"
          className={
            option === value ? "segmented-item segmented-item-current voice-filter-button voice-filter-current" : "segmented-item voice-filter-button"
          }
          aria-pressed={option === value}
          onClick={() => onPick(option)}
        >
          {option}
        </button>
      ))}
    </div>
  );
}

function VoicePickerDialog({
  label,
  value,
  catalog,
  selected,
  onChange,
  onClose,
}: {
  label: string;
  value: string | null;
  catalog: VoiceCatalog;
  selected: Voice | undefined;
  onChange(voiceId: string | null): Promise<unknown>;
  onClose(): void;
}) {
  const [language, setLanguage] = useState(selected?.category ?? VOICE_LANGUAGES[0]);
  const [gender, setGender] = useState(selected?.gender ?? VOICE_GENDERS[0]);
  const [playing, setPlaying] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const audio = useRef<HTMLAudioElement>(null);
  const samples = useRef(0);

  useEffect(() => {
    const element = audio.current;
    return () => element?.pause();
  }, []);

  const stop = () => {
    samples.current += 1;
    audio.current?.pause();
    setPlaying(null);
  };

  const sample = (voice: Voice) => {
    const wasPlaying = playing === voice.id;
    stop();
    if (wasPlaying) return;
    const element = audio.current;
    if (!element) return;
    setError("");
    const noted = samples.current;
    element.src = cloudUrl(voice.audio_path);
    setPlaying(voice.id);
    let started: Promise<void> | undefined;
    try {
      started = element.play();
    } catch {
      started = Promise.reject(new Error("play"));
    }
    void Promise.resolve(started).catch(() => {
      if (samples.current !== noted) return;
      setPlaying(null);
      setError(SAMPLE_FAILED);
    });
  };

  const choose = async (choice: string | null) => {
    stop();
    setSaving(true);
    setError("");
    try {
      await onChange(choice);
      onClose();
    } catch (failure) {
      setError(failureText(failure, "保存音色失败，请重试"));
    } finally {
      setSaving(false);
    }
  };

  const shown = (catalog.voices ?? []).filter((voice) => voice.category === language && voice.gender === gender);
  let note: ReactNode = null;
  if (catalog.failed) {
    note = (
      <p className="picker-note">
        音色列表加载失败。
        <button type="button" className="link-button" onClick={() => void catalog.refresh()}>
          刷新列表
        </button>
      </p>
    );
  } else if (catalog.voices === undefined) note = <p className="picker-note">正在加载音色…</p>;
  else if (shown.length === 0) note = <p className="picker-note">此分类暂无音色</p>;

  return (
    <PickerDialog title={"选择" + label} saving={saving} onClose={onClose}>
      <audio
        ref={audio}
        preload="none"
        onEnded={stop}
        onError={() => {
          stop();
          setError(SAMPLE_FAILED);
        }}
      />
      <div className="voice-filters">
        <FilterGroup
          name="语言分类"
          options={VOICE_LANGUAGES}
          value={language}
          onPick={(option) => {
            stop();
            setLanguage(option);
          }}
        />
        <FilterGroup
          name="音色分类"
          options={VOICE_GENDERS}
          value={gender}
          onPick={(option) => {
            stop();
            setGender(option);
          }}
        />
      </div>
      {shown.length > 0 && (
        <ul className="picker-list">
          {shown.map((voice) => {
            const current = voice.id === value;
            const isPlaying = playing === voice.id;
            return (
              <li key={voice.id} className="picker-row">
                <button
                  type="button"
                  className="voice-sample"
                  aria-label={(isPlaying ? "暂停" : "试听") + voice.name}
                  disabled={saving}
                  onClick={() => sample(voice)}
                >
                  {isPlaying ? <PauseIcon /> : <PlayIcon />}
                  <span className="picker-row-name">{voice.name}</span>
                </button>
                <button
                  type="button"
                  className={current ? "btn btn-outline picker-choose picker-chosen" : "btn btn-outline picker-choose"}
                  aria-label={"选择" + voice.name}
                  disabled={current || saving}
                  onClick={() => void choose(voice.id)}
                >
                  {current ? "已选择" : "选择"}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {note}
      {error !== "" && (
        <p className="picker-error" role="alert">
          {error}
        </p>
      )}
      <div className="picker-footer">
        <button type="button" className="btn btn-outline" disabled={saving || value === null} onClick={() => void choose(null)}>
          清除选择
        </button>
      </div>
    </PickerDialog>
  );
}
