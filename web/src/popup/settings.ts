// The popup's stored layout record and the normaliser the page runs on it
// before every save.

import { TRAY_METRICS } from "../app/types";
import type { PopupSettings, TrayMetric } from "../app/types";

// Widget ids are the menu-bar metric ids, in the same fixed order.
export const WIDGET_IDS = TRAY_METRICS;
export type WidgetId = TrayMetric;
export type WidgetSize = "s" | "m" | "l";
export type WidgetSpan = "half" | "full";

// What the popup shows when no order is stored.
export const fallbackPopupWidgets: WidgetId[] = ["cpuTemp", "gpuTemp", "fanRpm", "macCharge", "macHealth", "deviceCharge"];

// The page defaults' visible widgets and groups; the page's default settings
// take their popup from `normalizePopupSettings(undefined)`, which these feed.
export const DEFAULT_POPUP_WIDGETS: readonly WidgetId[] = fallbackPopupWidgets;
export const DEFAULT_POPUP_GROUPS: Readonly<Partial<Record<WidgetId, string>>> = { cpuTemp: "sensors", gpuTemp: "sensors" };

// Widgets added after the first layouts existed: a stored layout that never
// named them keeps them off until the user turns them on.
const LOAD_WIDGETS: readonly WidgetId[] = ["cpuLoad", "gpuLoad", "memory", "storage", "network"];

const ID_SET: ReadonlySet<string> = new Set(WIDGET_IDS);

export function isWidgetId(id: unknown): id is WidgetId {
  return typeof id === "string" && ID_SET.has(id);
}

function knownUnique(list: unknown[]): WidgetId[] {
  const out: WidgetId[] = [];
  for (const id of list) if (isWidgetId(id) && !out.includes(id)) out.push(id);
  return out;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null;
}

// fanRpm and network are drawn as one compact pair, so network always follows fanRpm.
export function keepNetworkAfterFan(order: WidgetId[]): WidgetId[] {
  const fan = order.indexOf("fanRpm");
  const net = order.indexOf("network");
  if (fan < 0 || net < 0 || Math.abs(fan - net) === 1) return order;
  const out: WidgetId[] = order.filter((id) => id !== "network");
  out.splice(out.indexOf("fanRpm") + 1, 0, "network");
  return out;
}

export function normalizePopupSettings(value: unknown): PopupSettings {
  const raw: Record<string, unknown> = isRecord(value) ? value : {};
  const storedOrder = Array.isArray(raw.order) ? (raw.order as unknown[]) : null;
  const storedWidgets = Array.isArray(raw.widgets) ? (raw.widgets as unknown[]) : null;
  const storedHidden = Array.isArray(raw.hidden) ? (raw.hidden as unknown[]) : null;

  let order: WidgetId[] =
    storedOrder && storedOrder.length > 0
      ? knownUnique(storedOrder)
      : knownUnique(storedWidgets ?? [...DEFAULT_POPUP_WIDGETS]);
  for (const id of WIDGET_IDS) if (!order.includes(id)) order.push(id);

  let hidden: WidgetId[];
  if (storedHidden) hidden = knownUnique(storedHidden);
  else if (storedWidgets && !storedOrder) hidden = order.filter((id) => !storedWidgets.includes(id));
  else hidden = [];

  for (const id of LOAD_WIDGETS) {
    const named = (storedOrder ?? []).includes(id) || (storedWidgets ?? []).includes(id);
    if (!named && !hidden.includes(id)) hidden.push(id);
  }

  order = keepNetworkAfterFan(order);
  const widgets = order.filter((id) => !hidden.includes(id));

  const sizes: PopupSettings["sizes"] = {};
  const spans: PopupSettings["spans"] = {};
  const rawSizes = isRecord(raw.sizes) ? raw.sizes : {};
  const rawSpans = isRecord(raw.spans) ? raw.spans : {};
  for (const id of WIDGET_IDS) {
    const size = rawSizes[id];
    if (size === "s" || size === "m" || size === "l") sizes[id] = size;
    const span = rawSpans[id];
    if (span === "half" || span === "full") spans[id] = span;
  }
  spans.fanRpm = "half";
  spans.network = "half";

  let groups: PopupSettings["groups"] = {};
  const rawGroups = raw.groups;
  if (isRecord(rawGroups)) {
    for (const id of WIDGET_IDS) {
      const name = (rawGroups as Record<string, unknown>)[id];
      if (typeof name === "string" && name.trim() !== "") groups[id] = name.trim();
    }
  } else if (!rawGroups && widgets.includes("cpuTemp")) {
    groups = { ...DEFAULT_POPUP_GROUPS };
  }

  return { order, hidden, widgets, sizes, spans, groups };
}
