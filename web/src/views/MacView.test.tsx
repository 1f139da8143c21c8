import { cleanup, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import { defaultSettings } from "../app/settings";
import type { AppSettings, SystemSnapshot, TempSensor } from "../app/types";
import { translate } from "../i18n/messages";
import { battery, snapshot } from "../test/fixtures";
import { groupSensors, MacView } from "./MacView";

const tt = (key: Parameters<typeof translate>[1]) => translate("en", key);

afterEach(cleanup);

function renderMac(snap: SystemSnapshot, over: { settings?: AppSettings; fanError?: string | null; viz?: boolean } = {}) {
  return render(
    <MacView
      snapshot={snap}
      settings={over.settings ?? defaultSettings}
      tt={tt}
      onPersist={() => {}}
      showBatteryViz={over.viz ?? false}
      fanError={over.fanError ?? null}
      onFanMode={() => {}}
      onAllFansMode={() => {}}
    />,
  );
}

function panelRows(name: string): [string, string][] {
  const panel = screen.getByRole("region", { name });
  return [...panel.querySelectorAll(".row")].map((r) => [
    r.querySelector(".row-label")?.textContent ?? "",
    r.querySelector(".row-value")?.textContent ?? "",
  ]);
}

describe("MacView", () => {
  it("shows the simulated laptop's readings", () => {
    renderMac(snapshot({ network: { downBps: 12345, upBps: 999 } }), { viz: true });
    const s = snapshot().host;
    expect(screen.getByText(s.model).tagName).toBe("H2");
    expect(document.querySelector(".power-status")?.className).toBe("power-status is-charging");
    expect(document.querySelector(".battery-viz")).not.toBeNull();
    expect(panelRows("Battery")[0]).toEqual(["Charge", `${Math.round(s.battery.chargePercent!)}% CHG`]);
    expect(panelRows("Battery").map((r) => r[0])).toEqual([
      "Charge",
      "Charge / full",
      "Health",
      "Design capacity",
      "Cycles",
      "Temperature",
      "Time to full",
    ]);
    expect(panelRows("Network")).toEqual([
      ["Upload", "↑ 999 B/s"],
      ["Download", "↓ 12 KB/s"],
    ]);
    expect(panelRows("Resources")[0][0]).toBe("CPU");
    expect(screen.getAllByRole("group", { name: /RPM$/ }).map((g) => g.getAttribute("aria-label"))).toEqual(
      s.fans.map((f) => `${f.name} RPM`),
    );
  });

  it("shows the battery in another unit, with absent values as dashes", () => {
    renderMac(
      snapshot({ battery: battery({ temperatureC: 20, timeToEmptyMin: 125 }) }),
      { settings: { ...defaultSettings, tray: { ...defaultSettings.tray, temperatureUnit: "fahrenheit" } } },
    );
    expect(panelRows("Battery")).toEqual([
      ["Charge", "\u2014"],
      ["Charge / full", "\u2014 / \u2014"],
      ["Health", "\u2014"],
      ["Design capacity", "\u2014"],
      ["Cycles", "\u2014"],
      ["Temperature", "68.0 °F"],
      ["Time remaining", "2 sa 05 dk"],
    ]);
    expect(panelRows("Electrical")).toEqual([
      ["Battery power", "\u2014"],
      ["Battery voltage", "\u2014"],
      ["Battery current", "\u2014"],
    ]);
    expect(document.querySelector(".power-status")?.textContent).toBe("On battery");
  });

  it("shows the adapter rows while plugged in, without repeating its name", () => {
    renderMac(
      snapshot({
        battery: battery({
          isCharging: false,
          externalConnected: true,
          wattageMw: -12345,
          voltageMv: 12873,
          amperageMa: -959,
          adapterName: "96W USB-C",
          adapterDescription: "96W USB-C",
          adapterWatts: 96.4,
          adapterCurrentMa: 3000,
          adapterPowerW: 30,
          systemPowerW: 12.25,
        }),
      }),
    );
    expect(panelRows("Electrical")).toEqual([
      ["Battery power", "\u221212.3 W"],
      ["Battery voltage", "12.87 V"],
      ["Battery current", "\u22120.96 A"],
      ["Adapter", "96W USB-C"],
      ["Rated power", "96 W"],
      ["Adapter input", "30.0 W"],
      ["System power", "12.3 W"],
      ["Adapter \u2212 system", "+17.8 W"],
      ["Adapter voltage", "\u2014"],
      ["Adapter current", "3.00 A"],
    ]);
    expect(document.querySelector(".power-status")?.textContent).toBe("Plugged in");
  });

  it("marks missing adapter readings unavailable and names a different description", () => {
    renderMac(
      snapshot({
        battery: battery({ externalConnected: true, adapterManufacturer: "Apple Inc.", adapterDescription: "pd charger", adapterPowerW: 30 }),
      }),
    );
    expect(panelRows("Electrical").slice(3)).toEqual([
      ["Adapter", "Unavailable"],
      ["Manufacturer", "Apple Inc."],
      ["Description", "pd charger"],
      ["Rated power", "Unavailable"],
      ["Adapter input", "30.0 W"],
      ["System power", "Unavailable"],
      ["Adapter \u2212 system", "Unavailable"],
      ["Adapter voltage", "\u2014"],
      ["Adapter current", "Unavailable"],
    ]);
  });

  it("hides the GPU meter without a GPU reading and names unnamed storage by its panel", () => {
    const s = snapshot();
    renderMac(snapshot({ gpuLoad: null, storage: { ...s.host.storage, name: null } }));
    expect(panelRows("Resources")[1]).toEqual(["GPU", "\u2014"]);
    expect(screen.getByRole("region", { name: "Resources" }).querySelectorAll(".meter")).toHaveLength(2);
    expect(panelRows("Storage")[0][0]).toBe("Storage");
  });

  it.each([
    ["SMC helper not installed or not running", true],
    ["LaunchDaemon missing", true],
    ["Helper refused", false],
  ])("fan error %j shows the install hint: %s", (text, hint) => {
    renderMac(snapshot(), { fanError: text });
    const line = document.querySelector(".fan-error") as HTMLElement;
    expect(line.textContent).toBe(hint ? `${text} (${tt("helperInstallHint")})` : text);
  });

  it("shows a single dash without sensors and the mixed entry without fans", () => {
    renderMac(snapshot({ temperatures: [], fans: [] }));
    expect(screen.getByRole("region", { name: "Temperatures" }).textContent).toBe("Temperatures\u2014");
    const all = screen.getByRole("combobox", { name: "Fan control" }) as HTMLSelectElement;
    expect([...all.options].map((o) => o.textContent)).toEqual(["Mixed", "Auto", "Full power"]);
  });
});

describe("groupSensors", () => {
  it("orders known groups by the table and others by name, keeping sensor order", () => {
    const t = (group: string, name: string): TempSensor => ({ key: name, name, group, celsius: 40 });
    const groups = groupSensors([t("Zeta", "z1"), t("SSD", "s1"), t("Alpha", "a1"), t("CPU", "c1"), t("SSD", "s2"), t("CPU", "c2")]);
    expect(groups.map(([g, list]) => [g, list.map((s) => s.name)])).toEqual([
      ["CPU", ["c1", "c2"]],
      ["SSD", ["s1", "s2"]],
      ["Alpha", ["a1"]],
      ["Zeta", ["z1"]],
    ]);
  });
});
