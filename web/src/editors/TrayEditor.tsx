// The Tray tab: a preview strip of the menu-bar title, the metric list and
// the title's drawing options. Chips and chosen rows reorder by dragging.

import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

import { Icon, Select } from "../app/controls";
import { Overlay } from "../overlay";
import type { AppSettings, SystemSnapshot, TraySettings, TrayMetric } from "../app/types";
import { TRAY_METRICS } from "../app/types";
import type { EditorProps } from "../app/viewProps";
import type { MessageKey } from "../i18n/messages";
import { metricLabelKey } from "./popupMoves";
import { batteryChip, trayPreviewRate, trayPreviewText } from "./trayPreview";
import "./editors.css";

const DRAG_THRESHOLD_PX = 5;

type Chip =
  | { kind: "battery"; id: TrayMetric; charge: number | null }
  | { kind: "network"; id: TrayMetric; up: string; down: string }
  | { kind: "text"; id: TrayMetric; text: string };

type Place = "before" | "after";

interface Press {
  id: TrayMetric;
  x: number;
  y: number;
  label: string;
  el: Element;
  pointerId: number;
}

interface Drag {
  id: TrayMetric;
  label: string;
  x: number;
  y: number;
  target: { id: TrayMetric; place: Place } | null;
}

export function trayChips(tray: TraySettings, snapshot: SystemSnapshot): Chip[] {
  const chips: Chip[] = [];
  for (const id of tray.metrics) {
    if (id === "macCharge" && tray.showIcon) {
      const p = snapshot.host.battery.chargePercent;
      chips.push({ kind: "battery", id, charge: typeof p === "number" ? p : null });
    } else if (id === "network") {
      chips.push({ kind: "network", id, up: trayPreviewRate(snapshot.host.network.upBps), down: trayPreviewRate(snapshot.host.network.downBps) });
    } else {
      const text = trayPreviewText(id, snapshot, tray.temperatureUnit ?? "celsius");
      if (text !== null) chips.push({ kind: "text", id, text });
    }
  }
  return chips;
}

// Reorders the chosen metrics: the dragged one goes directly before or after the target.
export function moveMetric(metrics: TrayMetric[], dragged: TrayMetric, target: TrayMetric, place: Place): TrayMetric[] {
  const from = metrics.indexOf(dragged);
  if (from < 0 || dragged === target || !metrics.includes(target)) return metrics;
  const out = [...metrics];
  out.splice(from, 1);
  out.splice(out.indexOf(target) + (place === "after" ? 1 : 0), 0, dragged);
  return out;
}

const FONT_FAMILIES = ["SF Pro Text", "SF Mono", "Menlo", "Helvetica Neue", "Monaco"];
const FONT_SIZES = [10, 11, 12, 13, 14, 15, 16];
const ICON_SIZES = [14, 16, 18, 20, 22, 24, 26, 28];
const DIGIT_SIZES = [8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 20];

// Numeric options; a stored value the list lacks is shown as an extra option
// so the control never claims a value that is not stored.
function numberOptions(values: number[], current: number, autoLabel?: string) {
  const list = [...values];
  if (current !== 0 && !list.includes(current)) list.push(current);
  list.sort((a, b) => a - b);
  return (
    <>
      {autoLabel !== undefined && <option value="0">{autoLabel}</option>}
      {list.map((v) => (
        <option value={String(v)}>{v}</option>
      ))}
    </>
  );
}

function BatteryChipView({ tray, charge }: { tray: TraySettings; charge: number | null }) {
  const b = batteryChip(tray, charge);
  return (
    <span class="tray-battery" style={{ width: `${b.width}px`, height: `${b.height}px` }}>
      {b.fillPercent !== null && <span class="tray-battery-fill" style={{ width: `${b.fillPercent}%` }} />}
      {b.digits !== null && (
        <span class={`tray-battery-digits is-${b.digitColor}`} style={{ fontSize: `${b.digitPx}px` }}>
          {b.digits}
        </span>
      )}
      <span class="tray-battery-nub" />
    </span>
  );
}

export function TrayEditor({ settings, snapshot, tt, onPersist }: EditorProps) {
  const tray = settings.tray;
  const metrics = tray.metrics;
  const rows: TrayMetric[] = [...metrics, ...TRAY_METRICS.filter((id) => !metrics.includes(id))];

  const [drag, setDrag] = useState<Drag | null>(null);
  const pressRef = useRef<Press | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const stateRef = useRef({ metrics, settings, onPersist });
  stateRef.current = { metrics, settings, onPersist };

  const saveTray = (change: Partial<TraySettings>) => {
    const next: AppSettings = { ...settings, tray: { ...tray, ...change } };
    onPersist(next);
  };

  const setDragState = (d: Drag | null) => {
    dragRef.current = d;
    setDrag(d);
  };

  // The chip or chosen row under the pointer, and on which side of it.
  const targetAt = (x: number, y: number, dragged: TrayMetric): Drag["target"] => {
    const hit = typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
    const el = hit?.closest<HTMLElement>("[data-tray-drop]");
    if (!el) return null;
    const id = el.dataset.trayDrop as TrayMetric;
    if (id === dragged || !stateRef.current.metrics.includes(id)) return null;
    const r = el.getBoundingClientRect();
    const place: Place =
      el.dataset.trayAxis === "x" ? (x < r.left + r.width / 2 ? "before" : "after") : y < r.top + r.height / 2 ? "before" : "after";
    return { id, place };
  };

  const end = () => {
    const p = pressRef.current;
    pressRef.current = null;
    setDragState(null);
    if (p) {
      try {
        (p.el as HTMLElement).releasePointerCapture?.(p.pointerId);
      } catch {
        // The pointer may already be gone.
      }
    }
  };

  useEffect(() => {
    const move = (e: PointerEvent) => {
      const p = pressRef.current;
      if (!p) return;
      const d = dragRef.current;
      if (!d) {
        if (Math.hypot(e.clientX - p.x, e.clientY - p.y) < DRAG_THRESHOLD_PX) return;
        setDragState({ id: p.id, label: p.label, x: e.clientX, y: e.clientY, target: targetAt(e.clientX, e.clientY, p.id) });
        return;
      }
      setDragState({ ...d, x: e.clientX, y: e.clientY, target: targetAt(e.clientX, e.clientY, d.id) ?? d.target });
    };
    const up = (e: PointerEvent) => {
      const d = dragRef.current;
      end();
      if (!d) return;
      const t = targetAt(e.clientX, e.clientY, d.id) ?? d.target;
      if (!t) return;
      const { metrics: current, settings: s, onPersist: persist } = stateRef.current;
      const next = moveMetric(current, d.id, t.id, t.place);
      if (next !== current) persist({ ...s, tray: { ...s.tray, metrics: next } });
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", end);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", end);
    };
  }, []);

  const press = (id: TrayMetric, label: string) => (e: PointerEvent) => {
    if (e.button !== 0 || !metrics.includes(id)) return;
    const el = e.currentTarget as HTMLElement;
    try {
      el.setPointerCapture?.(e.pointerId);
    } catch {
      // Capture is a convenience; window listeners follow the pointer anyway.
    }
    pressRef.current = { id, x: e.clientX, y: e.clientY, label, el, pointerId: e.pointerId };
  };

  const dropClass = (id: TrayMetric) => {
    const t = drag?.target;
    const parts = [drag?.id === id ? "is-dragging" : "", t?.id === id ? `is-drop-${t.place}` : ""];
    return parts.filter(Boolean).join(" ");
  };

  const chips = snapshot ? trayChips(tray, snapshot) : [];
  const stripStyle: Record<string, string> = {};
  if (tray.fontFamily && tray.fontFamily !== "system") stripStyle.fontFamily = tray.fontFamily;
  if (tray.fontSizePt > 0) stripStyle.fontSize = `${tray.fontSizePt}px`;
  const separator = tray.separator ?? " · ";
  const percentOff = tray.showBatteryPercent === false;

  const chipLabel = (c: Chip) =>
    c.kind === "battery" ? tt("metricMacCharge") : c.kind === "network" ? `↑ ${c.up.trim()} / ↓ ${c.down.trim()}` : c.text;

  return (
    <div class="editor-tab tray-editor">
      <section class="panel tray-preview-panel" aria-label={tt("trayTabPreview")}>
        <h3 class="panel-title">{tt("trayTabPreview")}</h3>
        <p class="hint muted">{tt("trayTabPreviewHint")}</p>
        <div class="tray-strip" style={stripStyle}>
          {tray.showAppIcon && (
            <span class="tray-app-chip">
              <Icon name="gauge" size={11} />
            </span>
          )}
          {!snapshot ? (
            <span class="tray-dim">{tt("popupLoading")}</span>
          ) : chips.length === 0 ? (
            <span class="tray-dim">—</span>
          ) : (
            chips.map((c, i) => (
              <>
                {i > 0 && <span class="tray-sep">{separator}</span>}
                <span
                  class={`tray-chip tray-chip--${c.kind} ${dropClass(c.id)}`}
                  data-tray-drop={c.id}
                  data-tray-axis="x"
                  onPointerDown={press(c.id, chipLabel(c))}
                >
                  {c.kind === "battery" ? (
                    <BatteryChipView tray={tray} charge={c.charge} />
                  ) : c.kind === "network" ? (
                    <span class="tray-rates">
                      <span class="tray-rate">
                        <Icon name="arrowUp" size={8} />
                        {c.up}
                      </span>
                      <span class="tray-rate">
                        <Icon name="arrowDown" size={8} />
                        {c.down}
                      </span>
                    </span>
                  ) : (
                    c.text
                  )}
                </span>
              </>
            ))
          )}
        </div>
      </section>

      <div class="tray-right">
        <section class="panel" aria-label={tt("trayMetrics")}>
          <h3 class="panel-title">{tt("trayMetrics")}</h3>
          <p class="hint muted">{tt("trayTabMetricsHint")}</p>
          <ul class="editor-list">
            {rows.map((id, i) => {
              const chosen = metrics.includes(id);
              const label = tt(metricLabelKey(id));
              return (
                <li
                  key={`${id}-${i}`}
                  class={`editor-row tray-row ${chosen ? "is-chosen" : "is-unchosen"} ${dropClass(id)}`}
                  {...(chosen ? { "data-tray-drop": id, "data-tray-axis": "y" } : {})}
                >
                  <span class={chosen ? "editor-handle" : "editor-handle is-faded"} onPointerDown={chosen ? press(id, label) : undefined}>
                    ::
                  </span>
                  <label class="editor-name">
                    <input
                      type="checkbox"
                      checked={chosen}
                      onChange={() => saveTray({ metrics: chosen ? metrics.filter((m) => m !== id) : [...metrics, id] })}
                    />
                    <span>{label}</span>
                  </label>
                </li>
              );
            })}
          </ul>
        </section>

        <section class="panel tray-options" aria-label={tt("groupTray")}>
          <h3 class="panel-title">{tt("groupTray")}</h3>
          <label class="tray-option">
            <input type="checkbox" checked={tray.showAppIcon} onChange={(e) => saveTray({ showAppIcon: e.currentTarget.checked })} />
            <span>{tt("trayShowAppIcon")}</span>
          </label>
          <label class="tray-option">
            <input type="checkbox" checked={tray.showIcon} onChange={(e) => saveTray({ showIcon: e.currentTarget.checked })} />
            <span>{tt("trayShow")}</span>
          </label>
          <OptionRow label={tt("trayFontFamily")}>
            <Select aria-label={tt("trayFontFamily")} value={tray.fontFamily || "system"} onChange={(e) => saveTray({ fontFamily: e.currentTarget.value })}>
              <option value="system">{tt("trayFontSystem")}</option>
              {FONT_FAMILIES.map((f) => (
                <option value={f}>{f}</option>
              ))}
            </Select>
          </OptionRow>
          <OptionRow label={tt("trayFontSize")}>
            <Select aria-label={tt("trayFontSize")} value={String(tray.fontSizePt ?? 0)} onChange={(e) => saveTray({ fontSizePt: Number(e.currentTarget.value) })}>
              {numberOptions(FONT_SIZES, tray.fontSizePt ?? 0, tt("trayFontSizeAuto"))}
            </Select>
          </OptionRow>
          {metrics.includes("network") && <p class="hint muted">{tt("trayFontSizeNetworkHint")}</p>}
          <OptionRow label={tt("trayBatteryIconSize")}>
            <Select
              aria-label={tt("trayBatteryIconSize")}
              value={String(tray.batteryIconSizePt ?? 18)}
              onChange={(e) => saveTray({ batteryIconSizePt: Number(e.currentTarget.value) })}
            >
              {numberOptions(ICON_SIZES, tray.batteryIconSizePt ?? 18)}
            </Select>
          </OptionRow>
          <label class="tray-option">
            <input type="checkbox" checked={!percentOff} onChange={(e) => saveTray({ showBatteryPercent: e.currentTarget.checked })} />
            <span>{tt("trayShowBatteryPercent")}</span>
          </label>
          <OptionRow label={tt("trayBatteryDigitSize")}>
            <Select
              aria-label={tt("trayBatteryDigitSize")}
              disabled={percentOff}
              value={String(tray.batteryDigitSizePt ?? 0)}
              onChange={(e) => saveTray({ batteryDigitSizePt: Number(e.currentTarget.value) })}
            >
              {numberOptions(DIGIT_SIZES, tray.batteryDigitSizePt ?? 0, tt("trayBatteryDigitSizeAuto"))}
            </Select>
          </OptionRow>
          <OptionRow label={tt("trayBatteryDigitColor")}>
            <Select
              aria-label={tt("trayBatteryDigitColor")}
              disabled={percentOff}
              value={tray.batteryDigitColor ?? "auto"}
              onChange={(e) => saveTray({ batteryDigitColor: e.currentTarget.value as TraySettings["batteryDigitColor"] })}
            >
              {(["auto", "light", "dark"] as const).map((c) => (
                <option value={c}>{tt(`trayBatteryDigitColor${c[0].toUpperCase()}${c.slice(1)}` as MessageKey)}</option>
              ))}
            </Select>
          </OptionRow>
          <OptionRow label={tt("trayTempUnit")}>
            <Select
              aria-label={tt("trayTempUnit")}
              value={tray.temperatureUnit ?? "celsius"}
              onChange={(e) => saveTray({ temperatureUnit: e.currentTarget.value === "fahrenheit" ? "fahrenheit" : "celsius" })}
            >
              <option value="celsius">{tt("trayTempCelsius")}</option>
              <option value="fahrenheit">{tt("trayTempFahrenheit")}</option>
            </Select>
          </OptionRow>
          <OptionRow label={tt("traySeparator")}>
            <input
              type="text"
              class="tray-separator no-drag"
              aria-label={tt("traySeparator")}
              value={tray.separator ?? " · "}
              onInput={(e) => saveTray({ separator: e.currentTarget.value })}
            />
          </OptionRow>
        </section>
      </div>

      {drag && (
        <Overlay>
          <div class="tray-ghost" style={{ left: `${drag.x + 12}px`, top: `${drag.y + 12}px` }}>
            {drag.label}
          </div>
        </Overlay>
      )}
    </div>
  );
}

function OptionRow({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="tray-option-row">
      <span class="tray-option-label">{label}</span>
      {children}
    </div>
  );
}
