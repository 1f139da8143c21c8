import { describe, expect, it } from "vitest";

import type { SystemSnapshot, TrayMetric } from "../app/types";
import laptop from "../testdata/laptop-snapshot.json";
import { batteryChip, trayPreviewRate, trayPreviewText } from "./trayPreview";

const snap = laptop as unknown as SystemSnapshot;

function withHost(host: Partial<SystemSnapshot["host"]>, devices = snap.devices): SystemSnapshot {
  return { ...snap, host: { ...snap.host, ...host }, devices };
}

describe("trayPreviewRate", () => {
  const cases: [number, string][] = [
    [999.96, "1000 B/s"],
    [9.96, "10.0 B/s"],
    [0, "0.0 B/s"],
    [1500, "1.5 KB/s"],
    [1150, "1.2 KB/s"],
    [12_345_678, "12 MB/s"],
    [2_500_000_000, "2.5 GB/s"],
    [-1, "0.0 B/s"],
    [Number.NaN, "0.0 B/s"],
    [Number.POSITIVE_INFINITY, "0.0 B/s"],
  ];
  for (const [bps, want] of cases) it(`${bps} B/s`, () => expect(trayPreviewRate(bps)).toBe(want));
});

describe("trayPreviewText", () => {
  const cases: { metric: TrayMetric; snapshot?: SystemSnapshot; unit?: string; want: string | null }[] = [
    { metric: "macCharge", want: "72%" },
    { metric: "macHealth", want: "H94%" },
    { metric: "fanRpm", want: "2488rpm" },
    { metric: "cpuTemp", want: "C62°C" },
    { metric: "cpuTemp", unit: "fahrenheit", want: "C143°F" },
    { metric: "gpuTemp", snapshot: withHost({ temperatures: [{ key: "Tg0f", name: "GPU", group: "GPU", celsius: 44.5 }] }), want: "G45°C" },
    { metric: "gpuTemp", snapshot: withHost({ temperatures: [{ key: "Tg0f", name: "GPU", group: "gpu", celsius: 44.5 }] }), want: null },
    { metric: "deviceCharge", want: "81%" },
    { metric: "deviceCharge", snapshot: withHost({}, []), want: null },
    { metric: "cpuLoad", want: "CPU 24%" },
    { metric: "gpuLoad", want: "GPU 7%" },
    { metric: "gpuLoad", snapshot: withHost({ gpuLoad: null }), want: null },
    { metric: "memory", want: "RAM 66%" },
    { metric: "storage", snapshot: withHost({ storage: { usedBytes: 1, totalBytes: 2, percent: 50.5, name: null } }), want: "SSD 51%" },
    { metric: "fanRpm", snapshot: withHost({ fans: snap.host.fans.map((f) => ({ ...f, currentRpm: 0 })) }), want: null },
    { metric: "fanRpm", snapshot: withHost({ fans: [] }), want: null },
    { metric: "macCharge", snapshot: withHost({ battery: { ...snap.host.battery, chargePercent: null } }), want: null },
  ];
  for (const c of cases) {
    it(`${c.metric} → ${c.want}`, () => expect(trayPreviewText(c.metric, c.snapshot ?? snap, c.unit ?? "celsius")).toBe(c.want));
  }
});

describe("batteryChip", () => {
  const cases: { name: string; tray: Parameters<typeof batteryChip>[0]; charge: number | null; want: Partial<ReturnType<typeof batteryChip>> }[] = [
    { name: "full, automatic digits", tray: { batteryIconSizePt: 18 }, charge: 100, want: { width: 24, height: 10, digits: "100", digitPx: 9, fillPercent: 100, digitColor: "light" } },
    { name: "full without the percent", tray: { showBatteryPercent: false }, charge: 100, want: { width: 18, digits: null } },
    { name: "a large icon with set digits", tray: { batteryIconSizePt: 28, batteryDigitSizePt: 14, batteryDigitColor: "dark" }, charge: 72.5, want: { width: 28, height: 16, digits: "73", digitPx: 14, digitColor: "dark" } },
    { name: "a small icon keeps 8 px digits", tray: { batteryIconSizePt: 14 }, charge: 5, want: { width: 14, height: 8, digitPx: 8 } },
    { name: "an unknown charge", tray: {}, charge: null, want: { width: 18, fillPercent: null, digits: null } },
    { name: "a charge above 100 fills only the inside", tray: {}, charge: 104, want: { width: 24, fillPercent: 100, digits: "104" } },
  ];
  for (const c of cases) it(c.name, () => expect(batteryChip(c.tray, c.charge)).toMatchObject(c.want));
});
