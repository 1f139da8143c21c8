// How widget ids become tile contents, and how neighbouring widgets of one
// group merge into stacks. Shared by the popup window and the Popup editor.

import { formatBytes, formatPercent, formatPercent1, formatPowerDelta, formatRate, formatTemperature } from "../app/format";
import type { Language, Translate } from "../i18n/messages";
import type { WidgetId, WidgetSize, WidgetSpan } from "./settings";
import { isWidgetId } from "./settings";

// The parts of a snapshot the tiles read.
export interface PopupBattery {
  chargePercent?: number | null;
  healthPercent?: number | null;
  isCharging: boolean;
  externalConnected: boolean;
  wattageMw?: number | null;
  adapterPowerW?: number | null;
  systemPowerW?: number | null;
}
export interface PopupSnapshot {
  host: {
    battery: PopupBattery;
    fans: { currentRpm: number }[];
    temperatures: { group: string; celsius: number }[];
    cpuLoad: { percent: number };
    gpuLoad?: { percent: number } | null;
    memory: { usedBytes: number; totalBytes: number; percent: number };
    storage: { usedBytes: number; totalBytes: number; percent: number };
    network: { downBps: number; upBps: number };
  };
  devices: { name: string; battery?: { chargePercent?: number | null } | null }[];
}

export type MessageLookup = Translate;
export type PageLanguage = Language;
export type TemperatureUnit = "celsius" | "fahrenheit";
export type MeterKind = "none" | "seg" | "bar";

export interface WidgetRow {
  id: WidgetId;
  value: string;
  sub?: string;
  meter: number | null;
  meterKind: MeterKind;
  size: WidgetSize;
  span: WidgetSpan;
}

export type PopupBlock =
  | { kind: "card"; row: WidgetRow }
  | { kind: "stack"; rows: WidgetRow[]; span: WidgetSpan; dragIds: WidgetId[] };

export interface PopupLayout {
  blocks: PopupBlock[];
}

export type WidgetMap = Record<string, string> | null | undefined;

const DASH = "—";

export const popupTileLabels: Record<PageLanguage, Record<WidgetId, string>> = {
  en: {
    cpuTemp: "CPU Temp",
    gpuTemp: "GPU Temp",
    fanRpm: "Fan",
    macCharge: "Charge",
    macHealth: "Health",
    deviceCharge: "Device",
    cpuLoad: "CPU Load",
    gpuLoad: "GPU Load",
    memory: "Memory",
    storage: "Storage",
    network: "Network",
  },
  tr: {
    cpuTemp: "CPU Temp",
    gpuTemp: "GPU Temp",
    fanRpm: "Fan",
    macCharge: "Şarj",
    macHealth: "Sağlık",
    deviceCharge: "Cihaz",
    cpuLoad: "CPU Yük",
    gpuLoad: "GPU Yük",
    memory: "Bellek",
    storage: "Depolama",
    network: "Ağ",
  },
};

export function tileLabel(locale: string, id: WidgetId): string {
  return popupTileLabels[locale === "tr" ? "tr" : "en"][id];
}

// fanRpm and network sit side by side as one compact pair.
const COMPACT: ReadonlySet<string> = new Set(["fanRpm", "network"]);

export function isCompactWidget(id: string): boolean {
  return COMPACT.has(id);
}

export function effectiveWidgetSize(id: string, sizes?: WidgetMap): WidgetSize {
  const s = sizes?.[id];
  return s === "s" || s === "l" ? s : "m";
}

export function effectiveWidgetSpan(id: string, spans?: WidgetMap): WidgetSpan {
  if (COMPACT.has(id)) return "half";
  const s = spans?.[id];
  if (s === "half" || s === "full") return s;
  return id === "deviceCharge" ? "full" : "half";
}

export function groupName(id: string, groups?: WidgetMap): string {
  const g = groups?.[id];
  return typeof g === "string" ? g.trim() : "";
}

function hottest(snapshot: PopupSnapshot, group: string): number | null {
  let max: number | null = null;
  for (const t of snapshot.host.temperatures) if (t.group === group && (max === null || t.celsius > max)) max = t.celsius;
  return max;
}

function num(v: number | null | undefined): number | null {
  return typeof v === "number" ? v : null;
}

function powerState(b: PopupBattery, tt: MessageLookup): string {
  const word = tt(b.isCharging ? "charging" : b.externalConnected ? "pluggedIn" : "onBattery");
  if (!b.isCharging) return word;
  let watts: string | null = null;
  if (typeof b.adapterPowerW === "number" && typeof b.systemPowerW === "number") {
    watts = formatPowerDelta(b.adapterPowerW, b.systemPowerW);
  } else if (typeof b.wattageMw === "number" && Number.isFinite(b.wattageMw)) {
    watts = `${(Math.abs(b.wattageMw) / 1000).toFixed(1)} W`;
  }
  return watts === null ? word : `${word} · ${watts}`;
}

type RowContent = Pick<WidgetRow, "value" | "sub" | "meter" | "meterKind">;

function content(id: WidgetId, snapshot: PopupSnapshot, unit: TemperatureUnit, tt: MessageLookup): RowContent {
  const h = snapshot.host;
  const plain = (value: string): RowContent => ({ value, meter: null, meterKind: "none" });
  switch (id) {
    case "cpuTemp":
    case "gpuTemp": {
      const c = hottest(snapshot, id === "cpuTemp" ? "CPU" : "GPU");
      return plain(c === null ? DASH : formatTemperature(c, unit));
    }
    case "fanRpm": {
      if (h.fans.length === 0) return plain(DASH);
      return plain(`${Math.max(...h.fans.map((f) => f.currentRpm))}R`);
    }
    case "macCharge": {
      const p = num(h.battery.chargePercent);
      return { value: formatPercent(p), sub: powerState(h.battery, tt), meter: p, meterKind: "seg" };
    }
    case "macHealth": {
      const p = num(h.battery.healthPercent);
      return { value: formatPercent(p), meter: p, meterKind: "bar" };
    }
    case "deviceCharge": {
      const charged = snapshot.devices.filter((d) => typeof d.battery?.chargePercent === "number");
      const first = charged.length > 0 ? (charged[0].battery!.chargePercent as number) : null;
      const sub = charged.length === 0 ? DASH : charged.length === 1 ? charged[0].name : String(charged.length);
      return { value: formatPercent(first), sub, meter: first, meterKind: "bar" };
    }
    case "cpuLoad":
      return { value: `${Math.round(h.cpuLoad.percent)}%`, meter: h.cpuLoad.percent, meterKind: "bar" };
    case "gpuLoad":
      if (!h.gpuLoad) return plain(DASH);
      return { value: `${Math.round(h.gpuLoad.percent)}%`, meter: h.gpuLoad.percent, meterKind: "bar" };
    case "memory":
    case "storage": {
      const m = id === "memory" ? h.memory : h.storage;
      return {
        value: formatPercent1(m.percent),
        sub: `${formatBytes(m.usedBytes)} / ${formatBytes(m.totalBytes)}`,
        meter: m.percent,
        meterKind: "bar",
      };
    }
    case "network":
      return { value: formatRate(h.network.upBps), sub: formatRate(h.network.downBps), meter: null, meterKind: "none" };
  }
}

export function widgetRow(
  id: string,
  snapshot: PopupSnapshot,
  unit: TemperatureUnit,
  tt: MessageLookup,
  sizes?: WidgetMap,
  spans?: WidgetMap,
): WidgetRow | null {
  if (!isWidgetId(id)) return null;
  return { id, ...content(id, snapshot, unit, tt), size: effectiveWidgetSize(id, sizes), span: effectiveWidgetSpan(id, spans) };
}

export function buildPopupLayout(
  snapshot: PopupSnapshot,
  unit: TemperatureUnit,
  visible: readonly string[],
  tt: MessageLookup,
  sizes?: WidgetMap,
  spans?: WidgetMap,
  groups?: WidgetMap,
): PopupLayout {
  const rows: WidgetRow[] = [];
  for (const id of visible) {
    const row = widgetRow(id, snapshot, unit, tt, sizes, spans);
    if (row) rows.push(row);
  }
  const blocks: PopupBlock[] = [];
  let i = 0;
  while (i < rows.length) {
    const g = groupName(rows[i].id, groups);
    let end = i + 1;
    if (g !== "") while (end < rows.length && groupName(rows[end].id, groups) === g) end++;
    if (end - i >= 2) {
      const members = rows.slice(i, end);
      blocks.push({
        kind: "stack",
        rows: members,
        span: members.some((r) => r.span === "full") ? "full" : "half",
        dragIds: members.map((r) => r.id),
      });
    } else {
      blocks.push({ kind: "card", row: rows[i] });
    }
    i = end;
  }
  return { blocks };
}

// A stack's tile size: large when any row is, small only when all are.
export function stackSize(rows: readonly WidgetRow[]): WidgetSize {
  if (rows.some((r) => r.size === "l")) return "l";
  return rows.every((r) => r.size === "s") ? "s" : "m";
}

// Lit segments of a ten-segment meter.
export function litSegments(meter: number | null | undefined): number {
  if (typeof meter !== "number" || Number.isNaN(meter)) return 0;
  return Math.min(10, Math.max(0, Math.round(meter / 10)));
}

export function barPercent(meter: number | null | undefined): number {
  if (typeof meter !== "number" || Number.isNaN(meter)) return 0;
  return Math.min(100, Math.max(0, meter));
}
