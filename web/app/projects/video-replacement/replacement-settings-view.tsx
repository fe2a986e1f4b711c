// The parts of the "换人设置" half of the replacement page, drawn from useReplacementSettings: the
// settings card with its people, price, main button, status and dialogs; the grey preview row; the
// depth and result panels; the export button. page.tsx places each where the page names.
import type { ReactNode } from "react";

import { PickerDialog } from "../../../components/PickerDialog.tsx";
import { DownloadIcon, UploadIcon } from "../../../components/PickerIcons.tsx";
import { assetUrl, videoGenerationErrorMessage } from "../../../lib/api.ts";
import { MAX_PERSON_IMAGES } from "../../../lib/replace.ts";
import { Replace } from "../../../lib/replace-icon.tsx";
import { CheckIcon, FilmIcon } from "../workspace/video-icons.tsx";
import type { ReplacementSettingsData } from "./replacement-settings.ts";
import { ReplacementResultPlayer, ReplacementVideoPlayer } from "./replacement-player.tsx";
import {
  depthFileName,
  freeSlots,
  hintText,
  libraryItemState,
  mainButtonSpins,
  mainButtonText,
  peopleInUse,
  personImageName,
  personUsage,
  priceText,
  PRICES_UNAVAILABLE,
  progressText,
  reassignInOrder,
  resultSecondsText,
  setTrackPerson,
  shotTrackChoices,
  statusLine,
  trackChoiceLabel,
  usageText,
} from "./replacement-settings-model.ts";
import "./replacement-settings.css";

type Props = { settings: ReplacementSettingsData };

/** The preview row at the bottom of the "参考视频" card. */
export function DepthPreviewRow({ settings }: Props) {
  const { core, progress } = settings;
  const { derived } = core;
  if (!core.sourceAvailable || (derived.currentView === "result" && progress === null)) return null;
  return (
    <div className="replacement-preview-row">
      <button
        type="button"
        className="btn btn-outline"
        disabled={core.action !== "" || derived.busy || !derived.hasMarks || core.unsaved}
        onClick={settings.runPrepare}
      >
        {core.action === "prepare" ? <span className="spinner replacement-spinner" aria-hidden="true" /> : <FilmIcon />}
        {derived.depthReady ? "重新生成灰度预览" : "生成灰度预览"}
      </button>
      <span className="replacement-muted">可选，用于检查追踪范围</span>
      {progress && (
        <div className="replacement-progress" role="status">
          <span>{progressText(progress)}</span>
          <progress max={progress.total} value={progress.frames} aria-label="灰度预览进度" />
        </div>
      )}
    </div>
  );
}

/** The depth and result panels of the "参考视频" card. */
export function ReplacementPanels({ settings }: Props) {
  const { draft, derived } = settings.core;
  const clip = draft?.clip;
  const task = draft?.task;
  const currentView = derived.currentView;
  const depthSrc =
    clip && draft?.depthVersion !== undefined
      ? (() => {
          const url = assetUrl(depthFileName(clip.id));
          return url && url + "?v=" + encodeURIComponent(draft.depthVersion ?? "");
        })()
      : undefined;
  return (
    <>
      {derived.depthReady && clip && (
        <div className="replacement-panel" hidden={currentView !== "depth"}>
          <ReplacementVideoPlayer key={draft?.depthVersion} src={depthSrc} clip={clip} active={currentView === "depth"} label="灰度参考视频" />
        </div>
      )}
      {derived.completed && clip && task?.id && (
        <div className="replacement-panel" hidden={currentView !== "result"}>
          <ReplacementResultPlayer
            key={clip.id + ":" + task.id}
            clip={clip}
            taskId={task.id}
            active={currentView === "result"}
            matchSourceDuration={task.matchSourceDuration}
            assembled={task.localResult === true}
            resultFrames={task.resultFrames}
          />
        </div>
      )}
    </>
  );
}

/** The "导出成片" button, shown beside the view switch when completed. */
export function ExportButton({ settings }: Props) {
  const { exporting } = settings;
  if (!settings.core.derived.completed) return null;
  return (
    <button type="button" className="btn btn-outline" disabled={exporting} onClick={() => void settings.exportResult()}>
      {exporting ? <span className="spinner replacement-spinner" aria-hidden="true" /> : <DownloadIcon />}
      {exporting ? "导出中…" : "导出成片"}
    </button>
  );
}

function LibraryDialog({ settings }: Props) {
  const { core, library } = settings;
  const { derived } = core;
  if (!settings.libraryOpen || derived.busy) return null;
  const people = core.draft?.people ?? [];
  const slots = freeSlots(core.draft);
  return (
    <PickerDialog title="从角色库选择" saving={core.action === "person"} onClose={settings.closeLibrary}>
      <div className="replacement-dialog-body">
        {core.errorText !== "" && (
          <p className="replacement-alert" role="alert">
            {core.errorText}
          </p>
        )}
        {core.action === "library" && <span className="spinner" aria-label="正在读取角色库" />}
        {library.failed ? (
          <button type="button" className="btn btn-outline" onClick={settings.openLibrary}>
            重新读取角色库
          </button>
        ) : core.action !== "library" && library.items.length === 0 ? (
          <p className="replacement-muted">角色库暂无已保存的人物参考图。</p>
        ) : (
          <div className="replacement-library">
            {library.items.map((item) => {
              const state = libraryItemState(item.id, library.selection, people, slots, derived.peopleLocked);
              return (
                <button
                  key={item.id}
                  type="button"
                  className="replacement-library-item"
                  aria-pressed={state.selected || state.added}
                  disabled={state.disabled}
                  onClick={() => settings.toggleLibraryItem(item.id)}
                >
                  <img src={assetUrl(item.primary_image?.storage_key)} alt="" />
                  <span>{item.name}</span>
                  {(state.selected || state.added) && <CheckIcon className="replacement-library-check" />}
                </button>
              );
            })}
          </div>
        )}
        {library.selection.length > 0 && (
          <button type="button" className="btn btn-primary" disabled={derived.peopleLocked} onClick={() => settings.addPeople(library.selection)}>
            {"添加 " + library.selection.length + " 个角色"}
          </button>
        )}
      </div>
    </PickerDialog>
  );
}

function AssignmentDialog({ settings }: Props) {
  const { core } = settings;
  const { draft, derived } = core;
  if (!settings.assignmentOpen || !draft) return null;
  return (
    <PickerDialog title="调整角色分配" onClose={() => settings.setAssignmentOpen(false)}>
      <div className="replacement-dialog-body">
        <p className="replacement-muted">自动分配按参考图顺序，从前往后轮流应用。你可以单独修改任一镜头的人物。</p>
        {draft.shots.map((shot, index) => {
          if (shot.marks.length === 0) return null;
          const choices = shotTrackChoices(shot);
          return (
            <div key={index} className="replacement-assignment-shot">
              <span>{"镜头 " + (index + 1)}</span>
              {choices.map((choice) => (
                <label key={choice.track}>
                  <span>{trackChoiceLabel(choices.length, choice.track)}</span>
                  <select
                    aria-label={"镜头 " + (index + 1) + "，人物 " + choice.track + " 的替换角色"}
                    value={choice.person}
                    disabled={derived.peopleLocked}
                    onChange={(event) => {
                      const person = Number(event.target.value);
                      const latest = core.latest();
                      if (!latest || derived.peopleLocked || person < 1 || person > latest.people.length) return;
                      core.editDraft({
                        shots: setTrackPerson(latest.shots, index, choice.track, person),
                        depthVersion: undefined,
                      });
                    }}
                  >
                    {draft.people.map((person, k) => (
                      <option key={k} value={k + 1}>
                        {person.name}
                      </option>
                    ))}
                  </select>
                </label>
              ))}
            </div>
          );
        })}
        <button
          type="button"
          className="btn btn-outline"
          disabled={derived.peopleLocked}
          onClick={() => {
            const latest = core.latest();
            if (latest) core.editDraft({ shots: reassignInOrder(latest.shots), depthVersion: undefined });
          }}
        >
          按顺序重新分配
        </button>
      </div>
    </PickerDialog>
  );
}

function PeopleSection({ settings }: Props) {
  const { core } = settings;
  const { draft, derived } = core;
  const people = draft?.people ?? [];
  const slots = freeSlots(draft);
  return (
    <div className="replacement-section" id="replacement-person">
      <div className="replacement-section-heading">
        <h3>替换角色</h3>
        <span className="replacement-muted">{people.length + "/" + MAX_PERSON_IMAGES + " 张"}</span>
      </div>
      {draft && people.length > 0 ? (
        <ul className="replacement-people">
          {people.map((person, index) => (
            <li key={person.id ?? "person-" + index} className="replacement-person">
              <img src={assetUrl(personImageName(draft.clip.id, person))} alt={person.name} />
              <span className="replacement-person-text">
                <span>{person.name}</span>
                {derived.markedShots > 0 && <span className="replacement-muted">{usageText(personUsage(draft.shots, index + 1))}</span>}
              </span>
              <button
                type="button"
                className="icon-button"
                title={"移除 " + person.name}
                aria-label={"移除角色 " + (index + 1) + "，" + person.name}
                disabled={derived.peopleLocked}
                onClick={() => settings.removePerson(person.id)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <p className="replacement-muted">{draft ? "上传角色图，或从角色库选择。" : "导入参考视频后可添加角色。"}</p>
      )}
      {slots > 0 && (
        <div className="replacement-actions">
          <button type="button" className="btn btn-outline" disabled={derived.peopleLocked} onClick={settings.openLibrary}>
            从角色库选择
          </button>
          <button type="button" className="btn btn-outline" disabled={derived.peopleLocked} onClick={() => settings.addPeople(null)}>
            {core.action === "person" ? <span className="spinner replacement-spinner" aria-hidden="true" /> : <UploadIcon />}
            上传图片
          </button>
        </div>
      )}
      {people.length >= 2 && derived.markedShots > 0 && (
        <button type="button" className="btn btn-outline" disabled={derived.peopleLocked} onClick={() => settings.setAssignmentOpen(true)}>
          调整分配
        </button>
      )}
    </div>
  );
}

function TaskStatus({ settings }: Props) {
  const { core, failedShown, pollError } = settings;
  const task = core.draft?.task;
  const status = statusLine(task, failedShown);
  if (!status && pollError === "") return null;
  return (
    <div className="replacement-status" role="status">
      {status && (
        <span className={"replacement-status-line" + (status.failed ? " replacement-status-failed" : "")}>
          {status.done && <CheckIcon />}
          {status.text}
        </span>
      )}
      {failedShown && <span>{videoGenerationErrorMessage(task?.error, core.errorText)}</span>}
      {pollError !== "" && (
        <>
          <span>{pollError}</span>
          <button type="button" className="btn btn-outline" onClick={settings.retryPoll}>
            重试查询
          </button>
        </>
      )}
    </div>
  );
}

/** The "换人设置" card; `segmentList` is placed after "成片时长" for a long video. */
export function ReplacementSettingsCard({ settings, segmentList }: Props & { segmentList: ReactNode }) {
  const { core, price } = settings;
  const { draft, derived } = core;
  const actionRunning = core.action !== "";
  const buttonState = {
    action: core.action,
    progressShown: settings.progress !== null,
    taskRunning: derived.taskRunning,
    submissionPending: draft?.submission !== undefined,
  };
  const hint = hintText({
    draft,
    sourceAvailable: core.sourceAvailable,
    busy: derived.busy,
    actionRunning,
    hasMarks: derived.hasMarks,
    depthReady: derived.depthReady,
  });
  const inUse = peopleInUse(draft);

  return (
    <section className="panel-card replacement-settings" aria-label="换人设置">
      <h2 className="replacement-settings-title">换人设置</h2>

      <PeopleSection settings={settings} />

      <div className="replacement-section">
        <div className="replacement-row">
          <span>成片时长</span>
          <span>{resultSecondsText(draft)}</span>
        </div>
        {draft && <p className="replacement-muted">沿用原视频音轨。</p>}
      </div>

      {segmentList}

      {derived.markedShots > 0 && inUse > 0 && <p className="replacement-muted">{derived.markedShots + " 个镜头使用 " + inUse + " 个角色"}</p>}

      {settings.pricesFailed ? (
        <div className="replacement-row">
          <span className="replacement-alert">{PRICES_UNAVAILABLE}</span>
          <button type="button" className="btn btn-outline" onClick={settings.retryPrices}>
            重新读取价格
          </button>
        </div>
      ) : (
        draft &&
        price !== null && (
          <div className="replacement-row">
            <span>费用</span>
            <span>{priceText(price)}</span>
          </div>
        )
      )}

      <button
        type="button"
        className="btn btn-primary btn-block"
        disabled={!settings.generateAllowed}
        onClick={() => void settings.submitReplacement()}
      >
        {mainButtonSpins(buttonState) ? <span className="spinner replacement-spinner" aria-hidden="true" /> : <Replace />}
        {mainButtonText(buttonState)}
      </button>

      {hint && <p className="replacement-muted">{hint}</p>}

      <TaskStatus settings={settings} />

      <LibraryDialog settings={settings} />
      <AssignmentDialog settings={settings} />
    </section>
  );
}
