import "../testdata/pointer-events";

import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import { defaultSettings } from "../app/settings";
import type { AppSettings, SystemSnapshot, TraySettings } from "../app/types";
import { messagesEn, translate } from "../i18n/messages";
import laptop from "../testdata/laptop-snapshot.json";
import { TrayEditor } from "./TrayEditor";

const snap = laptop as unknown as SystemSnapshot;
const tt = (key: keyof typeof messagesEn) => translate("en", key);

function setup(tray: Partial<TraySettings> = {}, snapshot: SystemSnapshot | null = snap) {
  const settings: AppSettings = { ...defaultSettings, tray: { ...defaultSettings.tray, ...tray } };
  const onPersist = vi.fn();
  const view = render(<TrayEditor settings={settings} snapshot={snapshot} tt={tt} locale="en" onPersist={onPersist} />);
  const strip = () => view.container.querySelector(".tray-strip")!;
  const savedTray = (): TraySettings => onPersist.mock.lastCall![0].tray;
  return { settings, onPersist, view, strip, savedTray };
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("TrayEditor preview strip", () => {
  it("draws the chosen metrics in order with the separator between them", () => {
    const s = setup({ metrics: ["cpuTemp", "macCharge", "network", "gpuLoad"], separator: " | ", temperatureUnit: "fahrenheit" });
    const chips = Array.from(s.strip().querySelectorAll(".tray-chip"));
    expect(chips.map((c) => c.className.split(" ")[1])).toEqual(["tray-chip--text", "tray-chip--battery", "tray-chip--network", "tray-chip--text"]);
    expect(s.strip().textContent).toBe("C143°F | 72 | 53 KB/s1.8 MB/s | GPU 7%");
    expect(Array.from(chips[2].querySelectorAll(".tray-rate")).map((r) => [r.querySelector("svg")!.getAttribute("width"), r.textContent])).toEqual([
      ["8", "53 KB/s"],
      ["8", "1.8 MB/s"],
    ]);
    expect(s.strip().querySelector(".tray-app-chip")).not.toBeNull();
  });

  it("shows macCharge as text while the metrics are off, and applies the chosen font", () => {
    const s = setup({ metrics: ["macCharge", "fanRpm"], showIcon: false, showAppIcon: false, fontFamily: "Menlo", fontSizePt: 13 });
    expect(s.strip().textContent).toBe("72% · 2488rpm");
    const style = (s.strip() as HTMLElement).style;
    expect([style.fontFamily, style.fontSize]).toEqual(["Menlo", "13px"]);
  });

  const empties: { name: string; tray: Partial<TraySettings>; snapshot: SystemSnapshot | null; text: string; appChip: boolean }[] = [
    { name: "no metric chosen", tray: { metrics: [] }, snapshot: snap, text: "—", appChip: true },
    { name: "no metric with a text", tray: { metrics: ["gpuLoad"], showAppIcon: false }, snapshot: { ...snap, host: { ...snap.host, gpuLoad: null } }, text: "—", appChip: false },
    { name: "no snapshot yet", tray: {}, snapshot: null, text: "Loading…", appChip: true },
  ];
  for (const e of empties) {
    it(`shows a dimmed placeholder with ${e.name}`, () => {
      const s = setup(e.tray, e.snapshot);
      expect(s.strip().querySelector(".tray-dim")!.textContent).toBe(e.text);
      expect(s.strip().querySelector(".tray-chip")).toBeNull();
      expect(s.strip().querySelector(".tray-app-chip") !== null).toBe(e.appChip);
    });
  }

  it("sizes the battery chip from the settings", () => {
    const s = setup({ metrics: ["macCharge"] }, { ...snap, host: { ...snap.host, battery: { ...snap.host.battery, chargePercent: 100 } } });
    const battery = s.strip().querySelector(".tray-battery") as HTMLElement;
    expect([battery.style.width, battery.style.height]).toEqual(["24px", "10px"]);
    expect((battery.querySelector(".tray-battery-digits") as HTMLElement).style.fontSize).toBe("9px");
  });
});

describe("TrayEditor metric list and options", () => {
  it("lists chosen metrics first, checks them, and appends or removes on toggle", () => {
    const s = setup({ metrics: ["fanRpm", "macCharge"] });
    const boxes = screen.getAllByRole("checkbox").slice(0, 11) as HTMLInputElement[];
    const labels = boxes.map((b) => b.closest("label")!.textContent);
    expect(labels.slice(0, 4)).toEqual(["Fan speed", "Mac charge", "Mac battery health", "CPU temperature"]);
    expect(boxes.map((b) => b.checked).filter(Boolean)).toHaveLength(2);
    fireEvent.click(screen.getByLabelText("Memory"));
    expect(s.savedTray().metrics).toEqual(["fanRpm", "macCharge", "memory"]);
    fireEvent.click(screen.getByLabelText("Fan speed"));
    expect(s.savedTray().metrics).toEqual(["macCharge"]);
  });

  it("saves each option merged into the tray", () => {
    const s = setup({ metrics: ["macCharge"] });
    const select = (label: string, value: string) => fireEvent.change(screen.getByRole("combobox", { name: label }), { target: { value } });
    select("Font size", "12");
    expect(s.savedTray()).toEqual({ ...s.settings.tray, fontSizePt: 12 });
    select("Battery icon size", "24");
    expect(s.savedTray().batteryIconSizePt).toBe(24);
    select("Temperature unit", "fahrenheit");
    expect(s.savedTray().temperatureUnit).toBe("fahrenheit");
    select("Font", "SF Mono");
    expect(s.savedTray().fontFamily).toBe("SF Mono");
    fireEvent.input(screen.getByRole("textbox", { name: "Separator" }), { target: { value: " / " } });
    expect(s.savedTray().separator).toBe(" / ");
    fireEvent.click(screen.getByLabelText("Show battery percent"));
    expect(s.savedTray().showBatteryPercent).toBe(false);
  });

  it("disables the digit controls without the percent and hints about network only when it is chosen", () => {
    setup({ showBatteryPercent: false, metrics: ["network"] });
    expect((screen.getByRole("combobox", { name: "Battery digit size" }) as HTMLSelectElement).disabled).toBe(true);
    expect((screen.getByRole("combobox", { name: "Battery digit color" }) as HTMLSelectElement).disabled).toBe(true);
    expect(screen.queryByText(messagesEn.trayFontSizeNetworkHint)).not.toBeNull();
    cleanup();
    setup({ metrics: ["macCharge"] });
    expect((screen.getByRole("combobox", { name: "Battery digit size" }) as HTMLSelectElement).disabled).toBe(false);
    expect(screen.queryByText(messagesEn.trayFontSizeNetworkHint)).toBeNull();
  });

  it("shows a stored font size that the list lacks", () => {
    setup({ fontSizePt: 18 });
    expect((screen.getByRole("combobox", { name: "Font size" }) as HTMLSelectElement).value).toBe("18");
  });
});

describe("TrayEditor dragging", () => {
  // Every drop element is a 100 × 100 box at the origin; the test says what is under the pointer.
  function dragSetup() {
    const s = setup({ metrics: ["macCharge", "fanRpm", "cpuTemp", "network"] });
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ left: 0, top: 0, width: 100, height: 100, right: 100, bottom: 100, x: 0, y: 0, toJSON: () => ({}) } as DOMRect);
    let under: Element | null = null;
    document.elementFromPoint = () => under;
    const chip = (id: string) => s.strip().querySelector(`.tray-chip[data-tray-drop="${id}"]`)!;
    const row = (label: string) => screen.getByLabelText(label).closest("li")!;
    return { ...s, chip, row, over: (el: Element | null) => (under = el) };
  }
  const ghost = () => document.querySelector(".tray-ghost");

  it("starts only once the pointer has moved 5 px", () => {
    const s = dragSetup();
    fireEvent.pointerDown(s.chip("cpuTemp"), { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(document.body, { clientX: 14, clientY: 10 });
    expect(ghost()).toBeNull();
    fireEvent.pointerMove(document.body, { clientX: 13, clientY: 14 });
    expect(ghost()!.textContent).toBe("C62°C");
  });

  const drops: { name: string; from: (s: ReturnType<typeof dragSetup>) => Element; over: (s: ReturnType<typeof dragSetup>) => Element | null; x: number; y: number; want: string[] | null; ghost?: string }[] = [
    { name: "a chip left of a chip's middle", from: (s) => s.chip("cpuTemp"), over: (s) => s.chip("macCharge"), x: 20, y: 90, want: ["cpuTemp", "macCharge", "fanRpm", "network"] },
    { name: "a chip right of a chip's middle", from: (s) => s.chip("macCharge"), over: (s) => s.chip("fanRpm"), x: 80, y: 10, want: ["fanRpm", "macCharge", "cpuTemp", "network"], ghost: "Mac charge" },
    { name: "a row handle below a row's middle", from: (s) => s.row("Fan speed").querySelector(".editor-handle")!, over: (s) => s.row("CPU temperature"), x: 10, y: 70, want: ["macCharge", "cpuTemp", "fanRpm", "network"], ghost: "Fan speed" },
    { name: "the network chip before a row", from: (s) => s.chip("network"), over: (s) => s.row("Fan speed"), x: 10, y: 10, want: ["macCharge", "network", "fanRpm", "cpuTemp"], ghost: "↑ 53 KB/s / ↓ 1.8 MB/s" },
    { name: "a chip on itself", from: (s) => s.chip("fanRpm"), over: (s) => s.chip("fanRpm"), x: 80, y: 10, want: null },
    { name: "a chip on an unchosen row", from: (s) => s.chip("fanRpm"), over: (s) => s.row("Memory"), x: 10, y: 90, want: null },
  ];
  for (const d of drops) {
    it(`drops ${d.name}`, () => {
      const s = dragSetup();
      fireEvent.pointerDown(d.from(s), { button: 0, clientX: 0, clientY: 0 });
      s.over(d.over(s));
      fireEvent.pointerMove(document.body, { clientX: d.x, clientY: d.y });
      if (d.ghost) expect(ghost()!.textContent).toBe(d.ghost);
      fireEvent.pointerUp(document.body, { clientX: d.x, clientY: d.y });
      if (d.want) expect(s.savedTray().metrics).toEqual(d.want);
      else expect(s.onPersist).not.toHaveBeenCalled();
      expect(ghost()).toBeNull();
    });
  }

  it("marks the target side and ends a cancelled drag without a change", () => {
    const s = dragSetup();
    fireEvent.pointerDown(s.chip("cpuTemp"), { button: 0, clientX: 0, clientY: 0 });
    s.over(s.chip("macCharge"));
    fireEvent.pointerMove(document.body, { clientX: 70, clientY: 0 });
    expect(s.chip("macCharge").className).toContain("is-drop-after");
    fireEvent.pointerCancel(document.body);
    fireEvent.pointerUp(document.body, { clientX: 70, clientY: 0 });
    expect(s.onPersist).not.toHaveBeenCalled();
    expect(s.chip("macCharge").className).not.toContain("is-drop-after");
  });

  it("ignores a press on the handle of an unchosen row", () => {
    const s = dragSetup();
    fireEvent.pointerDown(s.row("Memory").querySelector(".editor-handle")!, { button: 0, clientX: 0, clientY: 0 });
    s.over(s.chip("macCharge"));
    fireEvent.pointerMove(document.body, { clientX: 40, clientY: 40 });
    fireEvent.pointerUp(document.body, { clientX: 40, clientY: 40 });
    expect(ghost()).toBeNull();
    expect(s.onPersist).not.toHaveBeenCalled();
  });
});
