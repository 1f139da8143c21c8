// The Popup editor's working values and its edits, as plain functions of the
// settings: every edit yields the whole new popup record to save.

import type { AppSettings, PopupSettings, TrayMetric } from "../app/types";
import { TRAY_METRICS } from "../app/types";
import type { DropMode, DropPlace } from "../popup/PopupView";
import { fallbackPopupWidgets } from "../popup/settings";
import type { TemperatureUnit } from "../popup/widgets";
import { effectiveWidgetSpan, groupName } from "../popup/widgets";

type Map = Partial<Record<TrayMetric, string>>;

export interface PopupWork {
  order: TrayMetric[];
  hidden: TrayMetric[];
  visible: TrayMetric[];
  sizes: Map;
  spans: Map;
  groups: Map;
  unit: TemperatureUnit;
}

export function popupWork(settings: AppSettings): PopupWork {
  const p: Partial<PopupSettings> = settings.popup ?? {};
  let order: TrayMetric[];
  if (p.order && p.order.length > 0) order = [...p.order];
  else if (p.widgets && p.widgets.length > 0) order = [...p.widgets, ...fallbackPopupWidgets.filter((id) => !p.widgets!.includes(id))];
  else order = [...fallbackPopupWidgets];
  for (const id of TRAY_METRICS) if (!order.includes(id)) order.push(id);
  const hidden = p.hidden ?? [];
  return {
    order,
    hidden,
    visible: order.filter((id) => !hidden.includes(id)),
    sizes: p.sizes ?? {},
    spans: { ...(p.spans ?? {}), fanRpm: "half", network: "half" },
    groups: p.groups ?? {},
    unit: settings.tray?.temperatureUnit === "fahrenheit" ? "fahrenheit" : "celsius",
  };
}

export type PopupEdit = Partial<Pick<PopupWork, "order" | "hidden" | "sizes" | "spans" | "groups">>;

// The settings with the popup replaced: edited fields, else the working ones,
// and widgets recomputed from order and hidden.
export function withPopupEdit(settings: AppSettings, work: PopupWork, edit: PopupEdit): AppSettings {
  const order = edit.order ?? work.order;
  const hidden = edit.hidden ?? work.hidden;
  return {
    ...settings,
    popup: {
      order,
      hidden,
      widgets: order.filter((id) => !hidden.includes(id)),
      sizes: edit.sizes ?? work.sizes,
      spans: edit.spans ?? work.spans,
      groups: edit.groups ?? work.groups,
    },
  };
}

export function toggleHidden(work: PopupWork, id: TrayMetric): PopupEdit {
  return { hidden: work.hidden.includes(id) ? work.hidden.filter((h) => h !== id) : [...work.hidden, id] };
}

// Moves the source to directly before the target in the full order.
export function listDrop(work: PopupWork, source: TrayMetric, target: TrayMetric): PopupEdit | null {
  if (source === target || !work.order.includes(source) || !work.order.includes(target)) return null;
  const order = work.order.filter((id) => id !== source);
  order.splice(order.indexOf(target), 0, source);
  return { order };
}

function sharedGroup(groups: Map, a: TrayMetric, b: TrayMetric, fallbackOf: TrayMetric): Map {
  const name = groupName(a, groups) || groupName(b, groups) || `g-${fallbackOf}`;
  return { ...groups, [a]: name, [b]: name };
}

// Joins the visible widget directly above; the widget's former group keeps its other members.
export function joinPrevious(work: PopupWork, id: TrayMetric): PopupEdit | null {
  const i = work.visible.indexOf(id);
  if (i <= 0) return null;
  const prev = work.visible[i - 1];
  return { groups: sharedGroup(work.groups, prev, id, prev) };
}

export function leaveGroup(work: PopupWork, id: TrayMetric): PopupEdit {
  const groups = { ...work.groups };
  delete groups[id];
  return { groups };
}

// A drop in the preview: the visible widgets reorder around the hidden ones,
// and the dragged widget joins or leaves the target's group.
export function previewDrop(work: PopupWork, dragged: TrayMetric, target: TrayMetric, place: DropPlace, mode: DropMode): PopupEdit {
  let order = work.order;
  if (work.visible.includes(dragged) && work.visible.includes(target)) {
    const visible = work.visible.filter((id) => id !== dragged);
    visible.splice(visible.indexOf(target) + (place === "after" ? 1 : 0), 0, dragged);
    let next = 0;
    order = work.order.map((id) => (work.hidden.includes(id) ? id : visible[next++]));
  }
  let groups: Map;
  let span: string;
  if (mode === "inside") {
    groups = sharedGroup(work.groups, target, dragged, target);
    span = effectiveWidgetSpan(target, work.spans);
  } else {
    groups = { ...work.groups };
    delete groups[dragged];
    span = work.spans[dragged] ?? effectiveWidgetSpan(dragged, work.spans);
  }
  return { order, groups, spans: { ...work.spans, [dragged]: span } };
}

export function metricLabelKey(id: TrayMetric) {
  return `metric${id[0].toUpperCase()}${id.slice(1)}` as `metric${Capitalize<TrayMetric>}`;
}
