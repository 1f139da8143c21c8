import { describe, expect, it } from "vitest";

import { normalizePopupSettings } from "../popup/settings";
import { defaultSettings, normalizeAccent, normalizeAppSettings, normalizeTraySettings } from "./settings";

describe("normalizeAccent", () => {
  it.each([
    ["#3D6B8A ", "#3d6b8a"],
    ["  #00E5d1", "#00e5d1"],
    ["#3d6b8", "#3d6b8a"],
    ["red", "#3d6b8a"],
    ["#3d6b8a0", "#3d6b8a"],
    [undefined, "#3d6b8a"],
    [null, "#3d6b8a"],
    ["#5b4a7a", "#5b4a7a"],
  ])("%j gives %s", (input, want) => {
    expect(normalizeAccent(input)).toBe(want);
  });
});

describe("normalizeAppSettings", () => {
  it("fills a missing object with the page defaults", () => {
    expect(normalizeAppSettings(undefined)).toEqual(defaultSettings);
    expect(normalizeAppSettings({})).toEqual(defaultSettings);
  });

  it.each([
    [0, 1000],
    [null, 1000],
    ["abc", 1000],
    [undefined, 1000],
    [500, 700],
    [5000, 1000],
    [750.5, 750.5],
    [850, 850],
  ])("pollIntervalMs %j becomes %j", (input, want) => {
    expect(normalizeAppSettings({ pollIntervalMs: input }).pollIntervalMs).toBe(want);
  });

  it.each([
    [{ design: "neon" }, { design: "glass" }],
    [{ design: "pulse" }, { design: "pulse" }],
    [{ design: "densePro" }, { design: "densePro" }],
    [{ appearance: "sepia" }, { appearance: "system" }],
    [{ appearance: "dark" }, { appearance: "dark" }],
    [{}, { softGlass: true }],
    [{ softGlass: 0 }, { softGlass: false }],
    [{ softGlass: false }, { softGlass: false }],
    [{ accentColor: "#3D6B8A " }, { accentColor: "#3d6b8a" }],
    [{ fanModes: null }, { fanModes: {} }],
    [{ fanModes: { "0": "fullPower" } }, { fanModes: { "0": "fullPower" } }],
  ])("%j is normalised to contain %j", (input, want) => {
    expect(normalizeAppSettings(input)).toMatchObject(want);
  });

  it("passes plain fields and unknown keys through and normalises the nested records", () => {
    const s = normalizeAppSettings({
      locale: "tr",
      launchAtLogin: true,
      checkUpdatesOnLaunch: true,
      usageDataEnabled: false,
      future: { x: 1 },
      tray: { fontSizePt: 20, metrics: ["cpuTemp"] },
      popup: { order: ["network", "fanRpm"] },
    });
    expect(s).toMatchObject({
      locale: "tr",
      launchAtLogin: true,
      checkUpdatesOnLaunch: true,
      usageDataEnabled: false,
      future: { x: 1 },
    });
    expect(s.tray).toEqual({ ...defaultSettings.tray, fontSizePt: 18, metrics: ["cpuTemp"] });
    expect(s.popup.order.slice(0, 2)).toEqual(["network", "fanRpm"]);
  });
});

describe("normalizeTraySettings", () => {
  it.each([
    [{ fontSizePt: 8 }, { fontSizePt: 9 }],
    [{ fontSizePt: 20 }, { fontSizePt: 18 }],
    [{ fontSizePt: -3 }, { fontSizePt: 0 }],
    [{ fontSizePt: 12.5 }, { fontSizePt: 13 }],
    [{ fontSizePt: "abc" }, { fontSizePt: 0 }],
    [{ batteryIconSizePt: 13 }, { batteryIconSizePt: 14 }],
    [{ batteryIconSizePt: "abc" }, { batteryIconSizePt: 18 }],
    [{ batteryIconSizePt: 40 }, { batteryIconSizePt: 28 }],
    [{ batteryDigitSizePt: 21 }, { batteryDigitSizePt: 20 }],
    [{ batteryDigitSizePt: 0.4 }, { batteryDigitSizePt: 8 }],
    [{ batteryDigitSizePt: 0 }, { batteryDigitSizePt: 0 }],
    [{ fontFamily: "   " }, { fontFamily: "system" }],
    [{ fontFamily: " Menlo " }, { fontFamily: "Menlo" }],
    [{ fontFamily: null }, { fontFamily: "system" }],
    [{ batteryDigitColor: "light" }, { batteryDigitColor: "light" }],
    [{ batteryDigitColor: "blue" }, { batteryDigitColor: "auto" }],
    [{ showBatteryPercent: "no" }, { showBatteryPercent: true }],
    [{ showBatteryPercent: false }, { showBatteryPercent: false }],
    [{ temperatureUnit: "fahrenheit" }, { temperatureUnit: "fahrenheit" }],
    [{ temperatureUnit: "kelvin" }, { temperatureUnit: "celsius" }],
    [{ separator: "|", showIcon: false }, { separator: "|", showIcon: false }],
  ])("%j gives %j", (input, want) => {
    expect(normalizeTraySettings(input)).toEqual({ ...defaultSettings.tray, ...want });
  });
});

describe("normalizePopupSettings", () => {
  it("gives the page defaults for nothing at all", () => {
    for (const input of [undefined, null, 7, "x", {}]) {
      expect(normalizePopupSettings(input)).toEqual(defaultSettings.popup);
    }
  });

  it("completes an order, hides unnamed load widgets and keeps the default groups", () => {
    const p = normalizePopupSettings({ order: ["network", "fanRpm"] });
    expect(p.order).toEqual([
      "network",
      "fanRpm",
      "macCharge",
      "macHealth",
      "cpuTemp",
      "gpuTemp",
      "deviceCharge",
      "cpuLoad",
      "gpuLoad",
      "memory",
      "storage",
    ]);
    expect(p.hidden).toEqual(["cpuLoad", "gpuLoad", "memory", "storage"]);
    expect(p.groups).toEqual({ cpuTemp: "sensors", gpuTemp: "sensors" });
  });

  it("treats an empty order as present for hiding but missing for ordering", () => {
    expect(normalizePopupSettings({ order: [], widgets: ["cpuTemp"] }).widgets).toEqual([
      "cpuTemp",
      "macCharge",
      "macHealth",
      "fanRpm",
      "gpuTemp",
      "deviceCharge",
    ]);
    expect(normalizePopupSettings({ widgets: ["cpuTemp"] }).widgets).toEqual(["cpuTemp"]);
  });

  it("moves network next to fanRpm and drops unknown ids, repeats, sizes, spans and groups", () => {
    const p = normalizePopupSettings({
      order: ["network", "cpuTemp", "cpuTemp", "bogus", "fanRpm", "memory"],
      hidden: ["memory", "memory", "bogus"],
      sizes: { cpuTemp: "l", fanRpm: "xl", bogus: "s" },
      spans: { fanRpm: "full", deviceCharge: "full", cpuTemp: "wide" },
      groups: { cpuTemp: " a ", gpuTemp: "   ", fanRpm: 3 },
    });
    expect(p.order.slice(0, 4)).toEqual(["cpuTemp", "fanRpm", "network", "memory"]);
    expect(p.hidden).toEqual(["memory", "cpuLoad", "gpuLoad", "storage"]);
    expect(p.widgets).not.toContain("memory");
    expect(p.widgets).toContain("network");
    expect(p.sizes).toEqual({ cpuTemp: "l" });
    expect(p.spans).toEqual({ fanRpm: "half", deviceCharge: "full", network: "half" });
    expect(p.groups).toEqual({ cpuTemp: "a" });
  });
});
