// The page's complete default settings and the normalisers that turn any
// stored or edited settings object into a complete, valid one.

import { normalizePopupSettings } from "../popup/settings";
import type { AppSettings, TraySettings } from "./types";

export const DEFAULT_ACCENT = "#3d6b8a";

export const defaultTraySettings: TraySettings = {
  showIcon: true,
  showAppIcon: true,
  metrics: ["macCharge", "fanRpm"],
  separator: " \u00b7 ",
  fontFamily: "system",
  fontSizePt: 0,
  batteryIconSizePt: 18,
  batteryDigitSizePt: 0,
  batteryDigitColor: "auto",
  showBatteryPercent: true,
  temperatureUnit: "celsius",
};

export const defaultSettings: AppSettings = {
  locale: "auto",
  launchAtLogin: false,
  pollIntervalMs: 1000,
  tray: defaultTraySettings,
  checkUpdatesOnLaunch: false,
  design: "glass",
  appearance: "system",
  accentColor: DEFAULT_ACCENT,
  softGlass: true,
  fanModes: {},
  usageDataEnabled: true,
  popup: {
    order: [
      "cpuTemp",
      "gpuTemp",
      "fanRpm",
      "network",
      "macCharge",
      "macHealth",
      "deviceCharge",
      "cpuLoad",
      "gpuLoad",
      "memory",
      "storage",
    ],
    hidden: ["cpuLoad", "gpuLoad", "memory", "storage", "network"],
    widgets: ["cpuTemp", "gpuTemp", "fanRpm", "macCharge", "macHealth", "deviceCharge"],
    sizes: {},
    spans: { fanRpm: "half", network: "half" },
    groups: { cpuTemp: "sensors", gpuTemp: "sensors" },
  },
};

type Loose = Record<string, unknown>;

function asObject(value: unknown): Loose {
  return value !== null && typeof value === "object" ? (value as Loose) : {};
}

export function normalizeAccent(value: unknown): string {
  const text = String(value ?? "").trim();
  return /^#[0-9a-fA-F]{6}$/.test(text) ? text.toLowerCase() : DEFAULT_ACCENT;
}

function clampRound(n: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, Math.round(n)));
}

export function normalizeTraySettings(value: unknown): TraySettings {
  const t = { ...defaultTraySettings, ...asObject(value) } as Loose;
  const fontSize = Number(t.fontSizePt);
  const iconSize = Number(t.batteryIconSizePt);
  const digitSize = Number(t.batteryDigitSizePt);
  return {
    ...(t as unknown as TraySettings),
    fontFamily: String(t.fontFamily ?? "system").trim() || "system",
    fontSizePt: !Number.isFinite(fontSize) || fontSize <= 0 ? 0 : clampRound(fontSize, 9, 18),
    batteryIconSizePt: Number.isFinite(iconSize) ? clampRound(iconSize, 14, 28) : 18,
    batteryDigitSizePt: !Number.isFinite(digitSize) || digitSize <= 0 ? 0 : clampRound(digitSize, 8, 20),
    batteryDigitColor: t.batteryDigitColor === "light" || t.batteryDigitColor === "dark" ? t.batteryDigitColor : "auto",
    showBatteryPercent: typeof t.showBatteryPercent === "boolean" ? t.showBatteryPercent : true,
    temperatureUnit: t.temperatureUnit === "fahrenheit" ? "fahrenheit" : "celsius",
  };
}

const DESIGNS = ["glass", "refined", "densePro", "soft", "pulse"];

export function normalizeAppSettings(value: unknown): AppSettings {
  const s = asObject(value);
  const interval = Number(s.pollIntervalMs);
  const fanModes = s.fanModes;
  return {
    ...defaultSettings,
    ...s,
    design: DESIGNS.includes(s.design as string) ? (s.design as AppSettings["design"]) : "glass",
    appearance: s.appearance === "dark" || s.appearance === "light" ? s.appearance : "system",
    accentColor: normalizeAccent(s.accentColor),
    softGlass: "softGlass" in s ? Boolean(s.softGlass) : true,
    pollIntervalMs: Math.min(1000, Math.max(700, interval === 0 || Number.isNaN(interval) ? 1000 : interval)),
    tray: normalizeTraySettings(s.tray),
    fanModes: fanModes !== null && typeof fanModes === "object" ? (fanModes as AppSettings["fanModes"]) : {},
    popup: normalizePopupSettings(s.popup),
  };
}
