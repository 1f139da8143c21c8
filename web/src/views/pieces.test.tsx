import { cleanup, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it } from "vitest";

import { translate } from "../i18n/messages";
import { battery, device, snapshot } from "../test/fixtures";
import { DevicesView } from "./DevicesView";
import { BatteryGlyph, DeviceCard, FanRpmGauge, fanMarkerPercent } from "./pieces";
import { defaultSettings } from "../app/settings";

const tt = (key: Parameters<typeof translate>[1]) => translate("en", key);

afterEach(cleanup);

describe("BatteryGlyph", () => {
  it.each([
    [20, false, "battery-viz is-critical", "20%", "20%"],
    [21, false, "battery-viz is-warn", "21%", "21%"],
    [40, false, "battery-viz is-warn", "40%", "40%"],
    [41, false, "battery-viz is-healthy", "41%", "41%"],
    [15, true, "battery-viz is-critical is-charging", "15%", "15%"],
    [100, true, "battery-viz is-healthy is-charging is-charge-full", "100%", "100%"],
    [100, false, "battery-viz is-healthy", "100%", "100%"],
    [130, false, "battery-viz is-healthy", "100%", "100%"],
    [null, false, "battery-viz is-unknown", "\u2014", "0%"],
    [null, true, "battery-viz is-unknown is-charging", "\u2014", "0%"],
  ])("charge %j charging %s gives %s", (p, charging, cls, label, width) => {
    const { container } = render(<BatteryGlyph percent={p} charging={charging} />);
    const glyph = container.firstElementChild as HTMLElement;
    expect(glyph.className).toBe(cls);
    expect(glyph.getAttribute("aria-label")).toBe(label);
    expect(glyph.querySelector(".battery-pill")?.textContent).toBe(label);
    expect((glyph.querySelector(".battery-fill") as HTMLElement).style.width).toBe(width);
    const bolt = glyph.querySelector(".battery-bolt");
    expect(bolt?.getAttribute("title") ?? null).toBe(charging ? (cls.includes("full") ? "charged" : "charging") : null);
  });
});

describe("FanRpmGauge", () => {
  it.each([
    [1200, 1200, 1200, 0],
    [1200, 1000, 5000, 0],
    [1200, 6000, 5000, 100],
    [1000, 3000, 5000, 50],
  ])("min %i current %i max %i puts the marker at %i%%", (n, c, x, want) => {
    expect(fanMarkerPercent(n, c, x)).toBe(want);
  });

  it("moves the marker's lane by a transform, to where the speed lies", () => {
    render(<FanRpmGauge name="Left Fan" min={1000} current={3000} max={5000} minLabel="Min" currentLabel="Current" maxLabel="Max" />);
    const lane = document.querySelector<HTMLElement>(".fan-track .fan-marker-lane")!;
    expect(lane.style.transform).toBe("translateX(50%)");
    expect(lane.querySelector(".fan-marker")!.getAttribute("style")).toBeNull();
  });

  it("shows the three speeds as plain integers in a named group and meter", () => {
    render(<FanRpmGauge name="Left Fan" min={1200} current={2317.6} max={5779} minLabel="Min" currentLabel="Current" maxLabel="Max" />);
    const group = screen.getByRole("group", { name: "Left Fan RPM" });
    expect(group.textContent).toBe("Min1200Current2318Max5779");
    const meter = screen.getByRole("meter", { name: "Left Fan RPM" });
    expect([meter.getAttribute("aria-valuemin"), meter.getAttribute("aria-valuenow"), meter.getAttribute("aria-valuemax")]).toEqual([
      "1200",
      "2317.6",
      "5779",
    ]);
  });
});

function rows(root: Element): [string, string][] {
  return [...root.querySelectorAll(".row")].map((r) => [
    r.querySelector(".row-label")?.textContent ?? "",
    r.querySelector(".row-value")?.textContent ?? "",
  ]);
}

describe("DeviceCard", () => {
  it("shows each bud on its own charging flag, without inheriting the device's", () => {
    const { container } = render(
      <DeviceCard
        device={device({ kind: "airpods", name: "AirPods Pro", battery: battery({ isCharging: true, leftPercent: 80, rightIsCharging: true }) })}
        tt={tt}
        showBatteryViz={false}
      />,
    );
    expect(rows(container)).toEqual([
      ["Connection", " Bluetooth"],
      ["Left", "80%"],
      ["Right", "CHG"],
    ]);
    expect(screen.getByRole("group", { name: "Charge" }).querySelectorAll(".meter")).toHaveLength(1);
  });

  it("lets buds and case inherit the device's charging when no bud flag is present", () => {
    const { container } = render(
      <DeviceCard
        device={device({ kind: "airpods", battery: battery({ isCharging: true, leftPercent: 50, rightPercent: 60, casePercent: 30 }) })}
        tt={tt}
        showBatteryViz
      />,
    );
    expect(rows(container).slice(1)).toEqual([
      ["Left", "50% CHG"],
      ["Right", "60% CHG"],
      ["Case", "30% CHG"],
    ]);
    expect(container.querySelectorAll(".battery-viz.is-charging")).toHaveLength(3);
  });

  it.each([
    ["a battery with a charge", device({ model: "A1657", battery: battery({ chargePercent: 64, isCharging: true }) }), [["Model", "A1657"], ["Connection", " Bluetooth"], ["Charge", "64% CHG"]], false],
    ["a battery without any level", device({ battery: battery({ isCharging: true }) }), [["Connection", " Bluetooth"]], false],
    ["no battery", device({ battery: null }), [["Connection", " Bluetooth"], ["Charge", "Unavailable"]], false],
    ["a USB iPhone without battery", device({ kind: "iphone", connection: "usb", battery: null }), [["Connection", " USB"], ["Charge", "Unavailable"]], true],
    ["a USB mouse without battery", device({ kind: "mouse", connection: "usb", battery: null }), [["Connection", " USB"], ["Charge", "Unavailable"]], false],
  ])("with %s shows its rows", (_name, d, want, hint) => {
    const { container } = render(<DeviceCard device={d} tt={tt} showBatteryViz={false} />);
    expect(rows(container)).toEqual(want);
    expect(container.querySelector(".device-hint")?.textContent ?? null).toBe(hint ? tt("usbBatteryHint") : null);
  });

  it("names the kind icon and label", () => {
    render(<DeviceCard device={device({ kind: "keyboard", name: "Magic Keyboard" })} tt={tt} showBatteryViz={false} />);
    expect(screen.getByRole("img", { name: "Keyboard" })).toBeTruthy();
    expect(screen.getByText("Magic Keyboard").className).toBe("device-name");
  });
});

describe("DevicesView", () => {
  const view = { settings: defaultSettings, tt, onPersist: () => {}, showBatteryViz: false };

  it("shows the empty text before the first snapshot and with no devices", () => {
    for (const snap of [null, snapshot()]) {
      const { container, unmount } = render(<DevicesView {...view} snapshot={snap} />);
      expect(container.textContent).toBe(tt("noDevices") + tt("noDevicesHint"));
      unmount();
    }
  });

  it("shows one card per device in snapshot order", () => {
    render(
      <DevicesView
        {...view}
        snapshot={snapshot({}, [device({ id: "a", name: "One" }), device({ id: "b", name: "Two", kind: "iphone" })])}
      />,
    );
    const names = screen.getAllByText(/One|Two/).map((e) => e.textContent);
    expect(names).toEqual(["One", "Two"]);
    const card = screen.getByText("Two").closest(".device-card") as HTMLElement;
    expect(card.querySelector(".device-kind")?.textContent).toBe("iPhone");
    expect(within(card).getByRole("img", { name: "iPhone" })).toBeTruthy();
  });
});
