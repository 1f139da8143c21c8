// Turns any stored popup layout into a complete one: all eleven ids in the
// order, the load widgets hidden until the user names them, network kept
// beside fanRpm, and only known sizes, spans and groups.

import { TRAY_METRICS, type PopupSettings, type TrayMetric } from "../app/types";

const DEFAULT_WIDGETS: TrayMetric[] = ["cpuTemp", "gpuTemp", "fanRpm", "macCharge", "macHealth", "deviceCharge"];
const LOAD_WIDGETS: TrayMetric[] = ["cpuLoad", "gpuLoad", "memory", "storage", "network"];
const SIZES = ["s", "m", "l"];
const SPANS = ["half", "full"];

function knownIds(list: unknown[]): TrayMetric[] {
  const out: TrayMetric[] = [];
  for (const id of list) {
    if (TRAY_METRICS.includes(id as TrayMetric) && !out.includes(id as TrayMetric)) out.push(id as TrayMetric);
  }
  return out;
}

function pickValues(map: unknown, allowed: string[]): Partial<Record<TrayMetric, string>> {
  const out: Partial<Record<TrayMetric, string>> = {};
  if (map === null || typeof map !== "object") return out;
  const m = map as Record<string, unknown>;
  for (const id of TRAY_METRICS) {
    const v = m[id];
    if (typeof v === "string" && allowed.includes(v)) out[id] = v;
  }
  return out;
}

export function normalizePopupSettings(value: unknown): PopupSettings {
  const p = (value !== null && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const storedOrder = Array.isArray(p.order) ? (p.order as unknown[]) : null;
  const storedWidgets = Array.isArray(p.widgets) ? (p.widgets as unknown[]) : null;

  const order = knownIds(storedOrder && storedOrder.length > 0 ? storedOrder : (storedWidgets ?? DEFAULT_WIDGETS));
  for (const id of TRAY_METRICS) if (!order.includes(id)) order.push(id);

  let hidden: TrayMetric[];
  if (Array.isArray(p.hidden)) hidden = knownIds(p.hidden);
  else if (storedWidgets && !storedOrder) hidden = order.filter((id) => !storedWidgets.includes(id));
  else hidden = [];

  for (const id of LOAD_WIDGETS) {
    const named = (storedOrder?.includes(id) ?? false) || (storedWidgets?.includes(id) ?? false);
    if (!named && !hidden.includes(id)) hidden.push(id);
  }

  const fan = order.indexOf("fanRpm");
  const net = order.indexOf("network");
  if (Math.abs(fan - net) !== 1) {
    order.splice(net, 1);
    order.splice(order.indexOf("fanRpm") + 1, 0, "network");
  }

  const widgets = order.filter((id) => !hidden.includes(id));

  const spans = pickValues(p.spans, SPANS);
  spans.fanRpm = "half";
  spans.network = "half";

  let groups: Partial<Record<TrayMetric, string>> = {};
  if (p.groups !== null && typeof p.groups === "object") {
    const g = p.groups as Record<string, unknown>;
    for (const id of TRAY_METRICS) {
      const v = g[id];
      if (typeof v === "string" && v.trim() !== "") groups[id] = v.trim();
    }
  } else if (!p.groups && widgets.includes("cpuTemp")) {
    groups = { cpuTemp: "sensors", gpuTemp: "sensors" };
  }

  return { order, hidden, widgets, sizes: pickValues(p.sizes, SIZES), spans, groups };
}
