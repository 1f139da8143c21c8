import { describe, expect, it } from "vitest";

import laptop from "../testdata/laptop-snapshot.json";
import { normalizePopupSettings } from "./settings";
import type { PopupSnapshot, WidgetRow } from "./widgets";
import { buildPopupLayout, litSegments, stackSize, widgetRow } from "./widgets";

const EN: Record<string, string> = { charging: "Charging", pluggedIn: "Plugged in", onBattery: "On battery" };
const tt = (key: string) => EN[key] ?? key;
const snap = laptop as unknown as PopupSnapshot;

// A copy of the laptop snapshot with some host or battery fields replaced.
function variant(host: Partial<PopupSnapshot["host"]> = {}, battery: Partial<PopupSnapshot["host"]["battery"]> = {}, devices?: PopupSnapshot["devices"]): PopupSnapshot {
  return {
    host: { ...snap.host, ...host, battery: { ...snap.host.battery, ...battery } },
    devices: devices ?? snap.devices,
  };
}

const ALL_LOADS_HIDDEN = ["cpuLoad", "gpuLoad", "memory", "storage", "network"];

describe("normalizePopupSettings", () => {
  const cases: { name: string; input: unknown; want: Record<string, unknown> }[] = [
    {
      name: "nothing stored gives the page defaults",
      input: undefined,
      want: {
        order: ["cpuTemp", "gpuTemp", "fanRpm", "network", "macCharge", "macHealth", "deviceCharge", "cpuLoad", "gpuLoad", "memory", "storage"],
        hidden: ALL_LOADS_HIDDEN,
        widgets: ["cpuTemp", "gpuTemp", "fanRpm", "macCharge", "macHealth", "deviceCharge"],
        sizes: {},
        spans: { fanRpm: "half", network: "half" },
        groups: { cpuTemp: "sensors", gpuTemp: "sensors" },
      },
    },
    { name: "a non-object is treated as nothing", input: 42, want: { widgets: ["cpuTemp", "gpuTemp", "fanRpm", "macCharge", "macHealth", "deviceCharge"] } },
    {
      name: "an order naming network keeps it visible and leaves the pair in place",
      input: { order: ["network", "fanRpm"] },
      want: {
        order: ["network", "fanRpm", "macCharge", "macHealth", "cpuTemp", "gpuTemp", "deviceCharge", "cpuLoad", "gpuLoad", "memory", "storage"],
        hidden: ["cpuLoad", "gpuLoad", "memory", "storage"],
        groups: { cpuTemp: "sensors", gpuTemp: "sensors" },
      },
    },
    {
      name: "an empty order falls back to widgets and hides nothing but the unnamed loads",
      input: { order: [], widgets: ["cpuTemp"] },
      want: {
        order: ["cpuTemp", "macCharge", "macHealth", "fanRpm", "network", "gpuTemp", "deviceCharge", "cpuLoad", "gpuLoad", "memory", "storage"],
        hidden: ALL_LOADS_HIDDEN,
        widgets: ["cpuTemp", "macCharge", "macHealth", "fanRpm", "gpuTemp", "deviceCharge"],
      },
    },
    { name: "widgets without any order hide everything else", input: { widgets: ["cpuTemp"] }, want: { widgets: ["cpuTemp"] } },
    {
      name: "network is pulled back behind fanRpm",
      input: { order: ["network", "cpuTemp", "fanRpm", "memory"], hidden: [] },
      want: {
        order: ["cpuTemp", "fanRpm", "network", "memory", "macCharge", "macHealth", "gpuTemp", "deviceCharge", "cpuLoad", "gpuLoad", "storage"],
        hidden: ["cpuLoad", "gpuLoad", "storage"],
      },
    },
    {
      name: "unknown ids, repeats, bad sizes and spans and blank or non-text groups are dropped",
      input: {
        order: ["gpuTemp", "bogus", "gpuTemp", 7, "cpuTemp"],
        hidden: ["macHealth", "macHealth", "nope"],
        sizes: { gpuTemp: "s", cpuTemp: "xl", bogus: "l", macCharge: "L" },
        spans: { fanRpm: "full", deviceCharge: "half", macHealth: "wide", network: "full" },
        groups: { cpuTemp: "  hot ", gpuTemp: "   ", fanRpm: 3, bogus: "x" },
      },
      want: {
        order: ["gpuTemp", "cpuTemp", "macCharge", "macHealth", "fanRpm", "network", "deviceCharge", "cpuLoad", "gpuLoad", "memory", "storage"],
        hidden: ["macHealth", "cpuLoad", "gpuLoad", "memory", "storage", "network"],
        sizes: { gpuTemp: "s" },
        spans: { deviceCharge: "half", fanRpm: "half", network: "half" },
        groups: { cpuTemp: "hot" },
      },
    },
    { name: "stored empty groups stay empty", input: { groups: {} }, want: { groups: {} } },
    { name: "a falsy groups value takes the default groups", input: { groups: "" }, want: { groups: { cpuTemp: "sensors", gpuTemp: "sensors" } } },
    { name: "no default groups when cpuTemp is hidden", input: { order: ["cpuTemp"], hidden: ["cpuTemp"] }, want: { groups: {} } },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const got = normalizePopupSettings(c.input);
      expect(got).toMatchObject(c.want);
      expect(got.widgets).toEqual(got.order.filter((id) => !got.hidden.includes(id)));
    });
  }
});

describe("widgetRow", () => {
  type Want = Partial<WidgetRow> | null;
  const cases: { name: string; id: string; snapshot?: PopupSnapshot; unit?: "celsius" | "fahrenheit"; want: Want }[] = [
    { name: "hottest CPU sensor", id: "cpuTemp", want: { value: "61.7 °C", meter: null, meterKind: "none" } },
    { name: "hottest GPU sensor in Fahrenheit", id: "gpuTemp", unit: "fahrenheit", want: { value: "115.0 °F" } },
    { name: "no CPU sensor", id: "cpuTemp", snapshot: variant({ temperatures: [{ group: "cpu", celsius: 50 }] }), want: { value: "—" } },
    { name: "fastest fan", id: "fanRpm", want: { value: "2488R", span: "half" } },
    { name: "no fans", id: "fanRpm", snapshot: variant({ fans: [] }), want: { value: "—" } },
    { name: "charging with adapter and system power", id: "macCharge", want: { value: "72%", sub: "Charging · +24.4 W", meter: 72, meterKind: "seg" } },
    {
      name: "adapter below system power",
      id: "macCharge",
      snapshot: variant({}, { adapterPowerW: 30, systemPowerW: 12.5 }),
      want: { sub: "Charging · +17.5 W" },
    },
    {
      name: "charging with only the pack power",
      id: "macCharge",
      snapshot: variant({}, { adapterPowerW: null, systemPowerW: 9, wattageMw: -23412 }),
      want: { sub: "Charging · 23.4 W" },
    },
    { name: "charging with no power figures", id: "macCharge", snapshot: variant({}, { adapterPowerW: null, wattageMw: null }), want: { sub: "Charging" } },
    { name: "plugged in, not charging", id: "macCharge", snapshot: variant({}, { isCharging: false }), want: { sub: "Plugged in" } },
    {
      name: "on battery without a charge",
      id: "macCharge",
      snapshot: variant({}, { isCharging: false, externalConnected: false, chargePercent: null }),
      want: { value: "—", sub: "On battery", meter: null },
    },
    { name: "health", id: "macHealth", want: { value: "94%", meter: 94.3, meterKind: "bar" } },
    { name: "one charged device gives its name", id: "deviceCharge", want: { value: "81%", sub: "Magic Mouse", meter: 81, span: "full" } },
    {
      name: "two charged devices give their count and the first charge",
      id: "deviceCharge",
      snapshot: variant({}, {}, [
        { name: "Pencil", battery: null },
        { name: "Keyboard", battery: { chargePercent: 33 } },
        { name: "Trackpad", battery: { chargePercent: 90 } },
      ]),
      want: { value: "33%", sub: "2", meter: 33 },
    },
    { name: "no charged device", id: "deviceCharge", snapshot: variant({}, {}, []), want: { value: "—", sub: "—", meter: null, meterKind: "bar" } },
    { name: "CPU load", id: "cpuLoad", want: { value: "24%", meter: 23.6, meterKind: "bar" } },
    { name: "GPU load", id: "gpuLoad", want: { value: "7%", meter: 7.4, meterKind: "bar" } },
    { name: "no GPU load", id: "gpuLoad", snapshot: variant({ gpuLoad: null }), want: { value: "—", meter: null, meterKind: "none" } },
    { name: "memory", id: "memory", want: { value: "65.6%", sub: "21.0 GiB / 32.0 GiB", meter: 65.6 } },
    { name: "storage", id: "storage", want: { value: "61.5%", sub: "570.0 GiB / 926.4 GiB", meter: 61.5 } },
    { name: "network rates, up first", id: "network", want: { value: "53 KB/s", sub: "1.8 MB/s", meterKind: "none" } },
    { name: "an unknown id", id: "battery", want: null },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const row = widgetRow(c.id, c.snapshot ?? snap, c.unit ?? "celsius", tt);
      if (c.want === null) expect(row).toBeNull();
      else expect(row).toMatchObject({ id: c.id, ...c.want });
    });
  }

  it("takes sizes and spans from the maps, keeping the compact pair half-width", () => {
    const sizes = { cpuTemp: "s", gpuTemp: "l", fanRpm: "xl" };
    const spans = { cpuTemp: "full", fanRpm: "full", network: "full", deviceCharge: "wide", macHealth: "half" };
    const got = ["cpuTemp", "gpuTemp", "fanRpm", "network", "deviceCharge", "macHealth", "memory"].map((id) => {
      const r = widgetRow(id, snap, "celsius", tt, sizes, spans)!;
      return `${id}:${r.size}:${r.span}`;
    });
    expect(got).toEqual(["cpuTemp:s:full", "gpuTemp:l:half", "fanRpm:m:half", "network:m:half", "deviceCharge:m:full", "macHealth:m:half", "memory:m:half"]);
  });
});

describe("buildPopupLayout", () => {
  // Blocks written as "card:id" or "stack(span):id+id".
  const shape = (visible: string[], groups?: Record<string, string>, spans?: Record<string, string>) =>
    buildPopupLayout(snap, "celsius", visible, tt, undefined, spans, groups).blocks.map((b) =>
      b.kind === "card" ? `card:${b.row.id}` : `stack(${b.span}):${b.dragIds.join("+")}`,
    );

  const cases: { name: string; visible: string[]; groups?: Record<string, string>; spans?: Record<string, string>; want: string[] }[] = [
    { name: "neighbours of one trimmed group stack", visible: ["cpuTemp", "gpuTemp", "fanRpm"], groups: { cpuTemp: "sensors", gpuTemp: " sensors " }, want: ["stack(half):cpuTemp+gpuTemp", "card:fanRpm"] },
    { name: "a group split by another widget gives cards", visible: ["cpuTemp", "fanRpm", "gpuTemp"], groups: { cpuTemp: "a", gpuTemp: "a" }, want: ["card:cpuTemp", "card:fanRpm", "card:gpuTemp"] },
    { name: "group names are case-sensitive", visible: ["cpuTemp", "gpuTemp"], groups: { cpuTemp: "a", gpuTemp: "A" }, want: ["card:cpuTemp", "card:gpuTemp"] },
    { name: "a lone member is a card", visible: ["macCharge", "cpuTemp"], groups: { cpuTemp: "a", gpuTemp: "a" }, want: ["card:macCharge", "card:cpuTemp"] },
    { name: "a full-width row widens the stack", visible: ["macHealth", "deviceCharge", "memory"], groups: { macHealth: "p", deviceCharge: "p", memory: "p" }, want: ["stack(full):macHealth+deviceCharge+memory"] },
    { name: "unknown ids are skipped before grouping", visible: ["cpuTemp", "bogus", "gpuTemp", "cpuTemp"], groups: { cpuTemp: "g", gpuTemp: "g" }, want: ["stack(half):cpuTemp+gpuTemp+cpuTemp"] },
    { name: "two groups back to back", visible: ["cpuTemp", "gpuTemp", "cpuLoad", "gpuLoad"], groups: { cpuTemp: "t", gpuTemp: "t", cpuLoad: "l", gpuLoad: "l" }, want: ["stack(half):cpuTemp+gpuTemp", "stack(half):cpuLoad+gpuLoad"] },
    { name: "nothing visible", visible: [], want: [] },
  ];
  for (const c of cases) it(c.name, () => expect(shape(c.visible, c.groups, c.spans)).toEqual(c.want));

  it("sizes a stack by its rows", () => {
    const rows = (...sizes: string[]) => sizes.map((size) => ({ size }) as WidgetRow);
    expect([rows("s", "s"), rows("s", "s", "m"), rows("s", "m", "l"), rows("m")].map(stackSize)).toEqual(["s", "m", "l", "m"]);
  });

  it("lights a tenth of the segments per ten percent, rounding halves up", () => {
    expect([55, 54, 0, 100, 140, -3, null, Number.NaN].map(litSegments)).toEqual([6, 5, 0, 10, 10, 0, 0, 0]);
  });
});
