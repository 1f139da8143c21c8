// The "Settings" tab: appearance, general options, the host refresh
// interval and updates. Every control saves at once, except the interval
// field, which saves when it loses focus.

import { useState } from "preact/hooks";

import { Select } from "../app/controls";
import type { UpdateControls } from "../app/slots";
import type { AppSettings } from "../app/types";
import type { ViewProps } from "../app/viewProps";
import type { MessageKey } from "../i18n/messages";

export interface SettingsViewProps extends ViewProps, UpdateControls {
  onSettingsDraft: (settings: AppSettings) => void;
  normalizeAccent: (value: unknown) => string;
}

const APPEARANCES: [AppSettings["appearance"], MessageKey][] = [
  ["system", "appearanceSystem"],
  ["dark", "appearanceDark"],
  ["light", "appearanceLight"],
];

const DESIGNS: [AppSettings["design"], MessageKey][] = [
  ["glass", "designGlass"],
  ["densePro", "designDensePro"],
  ["refined", "designRefined"],
  ["soft", "designSoft"],
  ["pulse", "designPulse"],
];

export const ACCENT_SWATCHES = ["#3d6b8a", "#5b4a7a", "#8a5a3d", "#4a5568", "#2f5f7a", "#6b3d4a", "#00e5d1"];
export const PULSE_ACCENT = "#00e5d1";

const LANGUAGES: [AppSettings["locale"], MessageKey][] = [
  ["auto", "localeAuto"],
  ["en", "localeEn"],
  ["tr", "localeTr"],
];

// The interval the field saves when it loses focus: empty or non-positive
// entries give the lowest interval, anything else is rounded and clamped.
// The native side stores whole milliseconds only and refuses a fraction, so
// a fraction saved as typed would stay shown in the field but never stored.
export function intervalOnBlur(text: string): number {
  const n = Number(text);
  const v = Number.isFinite(n) && n > 0 ? Math.round(n) : 700;
  return Math.min(1000, Math.max(700, v));
}

// While the field has focus its text is the user's own: it is never
// rewritten under the cursor, so half-typed numbers ("750.", "9e") survive.
// Each complete number is shown as a draft; leaving the field, or Enter,
// commits the text.
function IntervalField({
  settings,
  onSettingsDraft,
  onCommit,
}: {
  settings: AppSettings;
  onSettingsDraft: (settings: AppSettings) => void;
  onCommit: (text: string) => void;
}) {
  const [editing, setEditing] = useState(false);
  return (
    <input
      type="number"
      class="no-drag"
      min={700}
      max={1000}
      step={100}
      value={editing ? undefined : String(settings.pollIntervalMs)}
      onFocus={() => setEditing(true)}
      onInput={(e) => {
        const field = e.currentTarget as HTMLInputElement;
        if (field.validity?.badInput) return;
        const n = Number(field.value);
        onSettingsDraft({ ...settings, pollIntervalMs: Number.isFinite(n) ? n : settings.pollIntervalMs });
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") (e.currentTarget as HTMLInputElement).blur();
      }}
      onBlur={(e) => {
        setEditing(false);
        onCommit(inputValue(e));
      }}
    />
  );
}

function inputValue(e: Event): string {
  return (e.currentTarget as HTMLInputElement | HTMLSelectElement).value;
}

function checked(e: Event): boolean {
  return (e.currentTarget as HTMLInputElement).checked;
}

export function SettingsView(props: SettingsViewProps) {
  const { settings, tt, onPersist, onSettingsDraft, updateBusy, updateStatus } = props;
  const save = (patch: Partial<AppSettings>) => onPersist({ ...settings, ...patch });

  return (
    <div class="settings-view">
      <section class="panel settings-panel" aria-label={tt("groupAppearance")}>
        <h3 class="panel-title">{tt("groupAppearance")}</h3>
        <div class="settings-grid">
          <label class="field">
            <span class="field-label">{tt("appearanceMode")}</span>
            <Select value={settings.appearance} onChange={(e) => save({ appearance: inputValue(e) as AppSettings["appearance"] })}>
              {APPEARANCES.map(([v, k]) => (
                <option value={v} key={v}>
                  {tt(k)}
                </option>
              ))}
            </Select>
          </label>
          <div class="field full">
            <div class="design-buttons" role="group" aria-label={tt("designTitle")}>
              {DESIGNS.map(([v, k]) => (
                <button
                  type="button"
                  key={v}
                  class={settings.design === v ? "btn on" : "btn"}
                  onClick={() => save(v === "pulse" ? { design: v, accentColor: PULSE_ACCENT } : { design: v })}
                >
                  {tt(k)}
                </button>
              ))}
            </div>
          </div>
          <div class="field full accent-block">
            <span class="field-label">{tt("softAccent")}</span>
            <div class="accent-row">
              <div class="soft-swatches" role="group" aria-label={tt("softAccent")}>
                {ACCENT_SWATCHES.map((c) => (
                  <button
                    type="button"
                    key={c}
                    class={settings.accentColor === c ? "soft-swatch on" : "soft-swatch"}
                    style={{ background: c }}
                    aria-label={c}
                    title={c}
                    onClick={() => save({ accentColor: c })}
                  />
                ))}
              </div>
              <input
                type="color"
                class="accent-picker"
                aria-label={tt("softAccent")}
                value={settings.accentColor}
                onChange={(e) => save({ accentColor: props.normalizeAccent(inputValue(e)) })}
              />
            </div>
            <label class="check">
              <input type="checkbox" checked={settings.softGlass} onChange={(e) => save({ softGlass: checked(e) })} />
              <span>{tt("softGlass")}</span>
            </label>
          </div>
        </div>
      </section>

      <section class="panel settings-panel" aria-label={tt("groupGeneral")}>
        <h3 class="panel-title">{tt("groupGeneral")}</h3>
        <div class="settings-grid">
          <label class="field">
            <span class="field-label">{tt("locale")}</span>
            <Select value={settings.locale} onChange={(e) => save({ locale: inputValue(e) as AppSettings["locale"] })}>
              {LANGUAGES.map(([v, k]) => (
                <option value={v} key={v}>
                  {tt(k)}
                </option>
              ))}
            </Select>
          </label>
          <label class="check">
            <input
              type="checkbox"
              checked={settings.launchAtLogin}
              onChange={(e) => save({ launchAtLogin: checked(e) })}
            />
            <span>{tt("launchAtLogin")}</span>
          </label>
          <label class="check">
            <input
              type="checkbox"
              checked={settings.usageDataEnabled}
              onChange={(e) => save({ usageDataEnabled: checked(e) })}
            />
            <span>{tt("usageData")}</span>
          </label>
          <div class="hint muted full">{tt("usageDataHint")}</div>
        </div>
      </section>

      <section class="panel settings-panel" aria-label={tt("groupPolling")}>
        <h3 class="panel-title">{tt("groupPolling")}</h3>
        <div class="settings-grid">
          <label class="field">
            <span class="field-label">{tt("pollInterval")}</span>
            <IntervalField
              settings={settings}
              onSettingsDraft={onSettingsDraft}
              onCommit={(text) => save({ pollIntervalMs: intervalOnBlur(text) })}
            />
          </label>
          <div class="hint muted full">{tt("pollIntervalHint")}</div>
        </div>
      </section>

      <section class="panel settings-panel" aria-label={tt("groupDevices")}>
        <h3 class="panel-title">{tt("groupDevices")}</h3>
        <div class="hint muted">{tt("devicesUsbBatteryHelp")}</div>
      </section>

      <section class="panel settings-panel" aria-label={tt("groupUpdates")}>
        <h3 class="panel-title">{tt("groupUpdates")}</h3>
        <div class="settings-grid">
          <label class="check full">
            <input
              type="checkbox"
              checked={settings.checkUpdatesOnLaunch}
              onChange={(e) => save({ checkUpdatesOnLaunch: checked(e) })}
            />
            <span>{tt("updatesOnLaunch")}</span>
          </label>
          <div class="update-block full">
            <button type="button" class="btn" disabled={updateBusy} onClick={() => props.onCheckUpdates()}>
              {updateBusy ? tt("checking") : tt("checkUpdates")}
            </button>
            {updateStatus?.status === "up-to-date" && (
              <span class="muted">{`${tt("upToDate")} (${updateStatus.currentVersion})`}</span>
            )}
            {updateStatus?.status === "available" && (
              <>
                <span>{`${tt("updateAvailable")}: ${updateStatus.version}`}</span>
                <button type="button" class="btn" disabled={updateBusy} onClick={() => props.onInstallUpdate()}>
                  {tt("installUpdate")}
                </button>
              </>
            )}
            {(updateStatus?.status === "error" || updateStatus?.status === "unavailable") && (
              <span class="muted">{updateStatus.message}</span>
            )}
          </div>
        </div>
      </section>
    </div>
  );
}
