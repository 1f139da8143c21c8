// Page-side approximation of the menu-bar title: its metric texts, rates and
// the battery chip's measures.

import type { SystemSnapshot, TraySettings, TrayMetric } from "../app/types";

// Rounds to the nearest whole number with an exact half going up; the decimal
// value is taken as written, so 1.15 × 10 counts as the tie it looks like.
function roundHalfUp(x: number): number {
  return Math.floor(Number(x.toPrecision(12)) + 0.5);
}

function hottest(snapshot: SystemSnapshot, group: string): number | null {
  let max: number | null = null;
  for (const t of snapshot.host.temperatures) if (t.group === group && (max === null || t.celsius > max)) max = t.celsius;
  return max;
}

function temperature(celsius: number, unit: string): string {
  return unit === "fahrenheit" ? `${roundHalfUp((celsius * 9) / 5 + 32)}°F` : `${roundHalfUp(celsius)}°C`;
}

function firstDeviceCharge(snapshot: SystemSnapshot): number | null {
  for (const d of snapshot.devices) {
    const p = d.battery?.chargePercent;
    if (typeof p === "number") return p;
  }
  return null;
}

export function trayPreviewText(metric: TrayMetric, snapshot: SystemSnapshot, unit: string): string | null {
  const h = snapshot.host;
  switch (metric) {
    case "macCharge":
      return typeof h.battery.chargePercent === "number" ? `${roundHalfUp(h.battery.chargePercent)}%` : null;
    case "macHealth":
      return typeof h.battery.healthPercent === "number" ? `H${roundHalfUp(h.battery.healthPercent)}%` : null;
    case "fanRpm": {
      const max = h.fans.reduce((m, f) => Math.max(m, f.currentRpm), 0);
      return max > 0 ? `${max}rpm` : null;
    }
    case "cpuTemp":
    case "gpuTemp": {
      const c = hottest(snapshot, metric === "cpuTemp" ? "CPU" : "GPU");
      return c === null ? null : `${metric === "cpuTemp" ? "C" : "G"}${temperature(c, unit)}`;
    }
    case "deviceCharge": {
      const p = firstDeviceCharge(snapshot);
      return p === null ? null : `${roundHalfUp(p)}%`;
    }
    case "cpuLoad":
      return `CPU ${roundHalfUp(h.cpuLoad.percent)}%`;
    case "gpuLoad":
      return h.gpuLoad ? `GPU ${roundHalfUp(h.gpuLoad.percent)}%` : null;
    case "memory":
      return `RAM ${roundHalfUp(h.memory.percent)}%`;
    case "storage":
      return `SSD ${roundHalfUp(h.storage.percent)}%`;
    case "network":
      return null;
  }
}

const RATE_STEPS: [number, string][] = [
  [1e9, "GB/s"],
  [1e6, "MB/s"],
  [1e3, "KB/s"],
];

export function trayPreviewRate(bps: number): string {
  const x = Number.isFinite(bps) && bps >= 0 ? bps : 0;
  let value = x;
  let unit = "B/s";
  for (const [step, name] of RATE_STEPS) {
    if (x >= step) {
      value = x / step;
      unit = name;
      break;
    }
  }
  const text = value >= 10 ? String(roundHalfUp(value)) : (roundHalfUp(value * 10) / 10).toFixed(1);
  return `${text} ${unit}`;
}

export interface BatteryChip {
  width: number;
  height: number;
  fillPercent: number | null;
  digits: string | null;
  digitPx: number;
  digitColor: "light" | "dark";
}

export function batteryChip(tray: Partial<TraySettings>, charge: number | null | undefined): BatteryChip {
  const icon = tray.batteryIconSizePt ?? 18;
  const known = typeof charge === "number" && !Number.isNaN(charge);
  const showPercent = tray.showBatteryPercent !== false;
  const digitSize = tray.batteryDigitSizePt ?? 0;
  return {
    width: icon + (showPercent && known && charge >= 100 ? 6 : 0),
    height: Math.round(0.56 * icon),
    fillPercent: known ? Math.min(100, Math.max(0, charge)) : null,
    digits: showPercent && known ? String(roundHalfUp(charge)) : null,
    digitPx: digitSize > 0 ? digitSize : Math.max(8, Math.round(0.52 * icon)),
    digitColor: tray.batteryDigitColor === "dark" ? "dark" : "light",
  };
}
