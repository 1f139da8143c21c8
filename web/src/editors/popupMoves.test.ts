import { describe, expect, it } from "vitest";

import { defaultSettings, normalizeAppSettings } from "../app/settings";
import type { AppSettings, PopupSettings, TrayMetric } from "../app/types";
import type { PopupEdit } from "./popupMoves";
import { joinPrevious, listDrop, popupWork, previewDrop, withPopupEdit } from "./popupMoves";

function settingsWith(popup: Partial<PopupSettings>): AppSettings {
  return { ...defaultSettings, popup: { order: [], hidden: [], widgets: [], sizes: {}, spans: {}, groups: {}, ...popup } };
}

const REST_AFTER_FALLBACK: TrayMetric[] = ["cpuLoad", "gpuLoad", "memory", "storage", "network"];

describe("popupWork", () => {
  const cases: { name: string; popup: Partial<PopupSettings>; order: TrayMetric[] }[] = [
    {
      name: "a stored order, completed in metric order",
      popup: { order: ["memory", "cpuTemp"] },
      order: ["memory", "cpuTemp", "macCharge", "macHealth", "fanRpm", "gpuTemp", "deviceCharge", "cpuLoad", "gpuLoad", "storage", "network"],
    },
    {
      name: "stored widgets, then the fallback widgets they lack",
      popup: { widgets: ["memory", "fanRpm"] },
      order: ["memory", "fanRpm", "cpuTemp", "gpuTemp", "macCharge", "macHealth", "deviceCharge", "cpuLoad", "gpuLoad", "storage", "network"],
    },
    {
      name: "nothing stored",
      popup: {},
      order: ["cpuTemp", "gpuTemp", "fanRpm", "macCharge", "macHealth", "deviceCharge", ...REST_AFTER_FALLBACK],
    },
  ];
  for (const c of cases) it(c.name, () => expect(popupWork(settingsWith(c.popup)).order).toEqual(c.order));

  it("always treats the compact pair as half-width and reads the unit from the tray", () => {
    const s = settingsWith({ spans: { fanRpm: "full", cpuTemp: "full" } });
    const w = popupWork({ ...s, tray: { ...s.tray, temperatureUnit: "fahrenheit" } });
    expect(w.spans).toEqual({ fanRpm: "half", cpuTemp: "full", network: "half" });
    expect(w.unit).toBe("fahrenheit");
  });
});

describe("popup editor moves", () => {
  const base = settingsWith({
    order: ["cpuTemp", "gpuTemp", "macCharge", "macHealth", "fanRpm", "network"],
    hidden: ["gpuTemp"],
    spans: { macHealth: "full" },
    groups: { fanRpm: "sensors", network: "sensors" },
  });
  const work = popupWork(base);
  const apply = (edit: PopupEdit | null) => (edit ? withPopupEdit(base, work, edit).popup : null);

  it("moves only visible widgets in a preview drop, hidden ones keep their places", () => {
    const p = apply(previewDrop(work, "cpuTemp", "macHealth", "after", "outside"))!;
    expect(p.order.slice(0, 4)).toEqual(["macCharge", "gpuTemp", "macHealth", "cpuTemp"]);
    expect(p.widgets).toEqual(p.order.filter((id) => id !== "gpuTemp"));
  });

  const drops: { name: string; args: [TrayMetric, TrayMetric, "before" | "after", "inside" | "outside"]; groups: Record<string, string>; spans: Record<string, string> }[] = [
    {
      name: "inside, neither grouped: both take g-target and the target's span",
      args: ["cpuTemp", "macHealth", "before", "inside"],
      groups: { cpuTemp: "g-macHealth", macHealth: "g-macHealth", fanRpm: "sensors", network: "sensors" },
      spans: { macHealth: "full", cpuTemp: "full", fanRpm: "half", network: "half" },
    },
    {
      name: "inside a named group: the dragged widget joins it",
      args: ["macCharge", "fanRpm", "after", "inside"],
      groups: { fanRpm: "sensors", network: "sensors", macCharge: "sensors" },
      spans: { macHealth: "full", macCharge: "half", fanRpm: "half", network: "half" },
    },
    {
      name: "outside: the widget leaves its group and keeps its effective span",
      args: ["network", "cpuTemp", "before", "outside"],
      groups: { fanRpm: "sensors" },
      spans: { macHealth: "full", fanRpm: "half", network: "half" },
    },
    {
      name: "outside: a stored span stays",
      args: ["macHealth", "cpuTemp", "before", "outside"],
      groups: { fanRpm: "sensors", network: "sensors" },
      spans: { macHealth: "full", fanRpm: "half", network: "half" },
    },
  ];
  for (const d of drops) {
    it(`drops ${d.name}`, () => {
      const p = apply(previewDrop(work, ...d.args))!;
      expect(p.groups).toEqual(d.groups);
      expect(p.spans).toEqual(d.spans);
    });
  }

  const joins: { name: string; id: TrayMetric; groups: Record<string, string> | null; from?: Partial<PopupSettings> }[] = [
    { name: "the first visible widget changes nothing", id: "cpuTemp", groups: null },
    { name: "a hidden widget changes nothing", id: "gpuTemp", groups: null },
    { name: "neither grouped: g- and the previous widget's id", id: "macCharge", groups: { fanRpm: "sensors", network: "sensors", cpuTemp: "g-cpuTemp", macCharge: "g-cpuTemp" } },
    { name: "the previous widget's group wins", id: "network", groups: { fanRpm: "sensors", network: "sensors" } },
    {
      name: "the widget's own group is used when the previous has none; its old mates keep theirs",
      id: "fanRpm",
      groups: { fanRpm: "sensors", network: "sensors", macHealth: "sensors" },
    },
  ];
  for (const j of joins) {
    it(`joins: ${j.name}`, () => {
      const p = apply(joinPrevious(work, j.id));
      expect(p?.groups ?? null).toEqual(j.groups);
    });
  }

  it("drops a list row directly before the target row, up or down", () => {
    expect(apply(listDrop(work, "cpuTemp", "fanRpm"))!.order.slice(0, 6)).toEqual(["gpuTemp", "macCharge", "macHealth", "cpuTemp", "fanRpm", "network"]);
    expect(apply(listDrop(work, "network", "gpuTemp"))!.order.slice(0, 3)).toEqual(["cpuTemp", "network", "gpuTemp"]);
    expect(apply(listDrop(work, "network", "network"))).toBeNull();
  });

  it("has network pulled back behind fanRpm and its span reset by the save path's normaliser", () => {
    const moved = withPopupEdit(base, work, { ...previewDrop(work, "network", "cpuTemp", "before", "outside"), hidden: [] });
    expect(moved.popup.order[0]).toBe("network");
    const spanned = withPopupEdit(moved, popupWork(moved), { spans: { ...moved.popup.spans, network: "full", fanRpm: "full" } });
    const saved = normalizeAppSettings(spanned).popup;
    expect(saved.order.indexOf("network")).toBe(saved.order.indexOf("fanRpm") + 1);
    expect(saved.order.slice(0, 6)).toEqual(["gpuTemp", "cpuTemp", "macCharge", "macHealth", "fanRpm", "network"]);
    expect([saved.spans.fanRpm, saved.spans.network]).toEqual(["half", "half"]);
  });
});
