import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import laptop from "../testdata/laptop-snapshot.json";
import { createHeightReporter, PopupApp } from "./PopupApp";

// The framework module, answered by the test: each command call waits until
// the test settles it, events are pushed by the test.
const fw = vi.hoisted(() => {
  type Call = { command: string; args: unknown; resolve: (v: unknown) => void; reject: (v: unknown) => void };
  const state = {
    calls: [] as Call[],
    handlers: new Map<string, (e: { payload: unknown }) => void>(),
    hide: (() => Promise.resolve()) as () => Promise<void>,
    locale: (() => Promise.resolve("en-US")) as () => Promise<string | null>,
  };
  return state;
});

vi.mock("../framework", () => ({
  invoke: (command: string, args?: unknown) =>
    new Promise((resolve, reject) => fw.calls.push({ command, args, resolve, reject })),
  listen: (event: string, handler: (e: { payload: unknown }) => void) => {
    fw.handlers.set(event, handler);
    return Promise.resolve(() => fw.handlers.delete(event));
  },
  locale: () => fw.locale(),
  getCurrentWindow: () => ({ label: "popup", hide: () => fw.hide() }),
}));

const flush = () => act(() => new Promise<void>((r) => setTimeout(r, 0)));

function answer(command: string, value: unknown, fail = false) {
  const call = fw.calls.find((c) => c.command === command);
  if (!call) throw new Error(`no call of ${command}`);
  fw.calls.splice(fw.calls.indexOf(call), 1);
  if (fail) call.reject("boom");
  else call.resolve(value);
}

function push(event: string, payload: unknown) {
  act(() => fw.handlers.get(event)!({ payload }));
}

const labels = () => Array.from(document.querySelectorAll(".popup-flow > [aria-label]")).map((el) => el.getAttribute("aria-label"));

// Every shell measures this tall unless a test says otherwise.
let shellHeight = 250;

beforeEach(() => {
  fw.calls = [];
  fw.handlers.clear();
  fw.locale = () => Promise.resolve("en-US");
  shellHeight = 250;
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    return { height: this.classList.contains("popup-shell") ? shellHeight : 0 } as DOMRect;
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const sizeReports = () => fw.calls.filter((c) => c.command === "set_popup_window_size").map((c) => c.args);

describe("PopupApp", () => {
  it("takes over the document, draws the stored layout in the stored language and reports its height", async () => {
    const view = render(<PopupApp />);
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(document.documentElement.dataset.popupWindow).toBe("1");
    expect(document.querySelector(".popup-message")).not.toBeNull();

    answer("get_snapshot", laptop);
    answer("get_settings", { locale: "tr", tray: { temperatureUnit: "fahrenheit" }, popup: { widgets: ["macCharge", "cpuTemp", "network"] } });
    await flush();
    expect(labels()).toEqual(["Şarj", "CPU Temp", "Ağ"]);
    expect(screen.getByText("143.1 °F")).toBeTruthy();
    expect(sizeReports()).toContainEqual({ width: 360, height: 250 });

    view.unmount();
    expect(document.documentElement.dataset.popupWindow).toBeUndefined();
    expect(fw.handlers.size).toBe(0);
  });

  it("derives the visible widgets from order and hidden when widgets are not stored", async () => {
    render(<PopupApp />);
    answer("get_snapshot", laptop);
    answer("get_settings", { locale: "en", popup: { order: ["memory", "fanRpm", "gpuTemp"], hidden: ["fanRpm"], groups: { memory: "x", gpuTemp: "x" } } });
    await flush();
    // Stored settings are drawn as they are: no normaliser moves or hides anything.
    expect(labels()).toEqual(["group"]);
    expect(screen.getByText("Memory")).toBeTruthy();
  });

  it("follows snapshot and settings events, resolving the language without the OS locale", async () => {
    fw.locale = () => Promise.resolve("tr-TR");
    render(<PopupApp />);
    answer("get_snapshot", laptop);
    answer("get_settings", { locale: "auto", popup: { widgets: ["fanRpm", "deviceCharge"] } });
    await flush();
    expect(labels()).toEqual(["Fan", "Cihaz"]);

    push("orvanite://snapshot", { ...laptop, host: { ...laptop.host, fans: [] } });
    expect(screen.getByRole("group", { name: "Fan" }).textContent).toBe("Fan—");

    push("orvanite://settings", { locale: "auto", popup: { widgets: ["deviceCharge"] } });
    await flush();
    expect(labels()).toEqual([navigator.language.toLowerCase().startsWith("tr") ? "Cihaz" : "Device"]);
  });

  it("draws no snapshot while hidden and the newest as soon as it is shown", async () => {
    let visibility: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    render(<PopupApp />);
    answer("get_snapshot", laptop);
    answer("get_settings", { locale: "en", popup: { widgets: ["fanRpm"] } });
    await flush();
    const fan = () => screen.getByRole("group", { name: "Fan" }).textContent;
    const drawn = fan();
    const reports = sizeReports().length;

    visibility = "hidden";
    push("orvanite://snapshot", { ...laptop, host: { ...laptop.host, fans: [] } });
    push("orvanite://snapshot", { ...laptop, host: { ...laptop.host, fans: [{ ...laptop.host.fans[0], currentRpm: 4321 }] } });
    await flush();
    expect(fan()).toBe(drawn);
    expect(sizeReports().length).toBe(reports);

    visibility = "visible";
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await flush();
    expect(fan()).toContain("4321");
  });

  it("falls back to the default widgets when the settings cannot be read", async () => {
    render(<PopupApp />);
    answer("get_snapshot", laptop);
    answer("get_settings", null, true);
    await flush();
    expect(document.querySelector(".popup-message")).not.toBeNull();

    push("orvanite://snapshot", laptop);
    await flush();
    expect(labels()).toEqual(["CPU Temp", "GPU Temp", "Fan", "Charge", "Health", "Device"]);
  });

  it("hides on Escape and opens the main window from the footer", async () => {
    const hide = vi.fn(() => Promise.reject("gone"));
    fw.hide = hide;
    render(<PopupApp />);
    fireEvent.keyDown(window, { key: "a" });
    fireEvent.keyDown(window, { key: "Escape" });
    expect(hide).toHaveBeenCalledTimes(1);

    fireEvent.click(screen.getByText("Open Orvanite"));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(fw.calls.map((c) => c.command).filter((c) => c.startsWith("open_"))).toEqual(["open_main_window", "open_main_settings"]);
  });

  it("reports a new layout's height even when it did not change", async () => {
    render(<PopupApp />);
    answer("get_snapshot", laptop);
    answer("get_settings", { popup: { widgets: ["fanRpm"] } });
    await flush();
    const before = sizeReports().length;
    push("orvanite://settings", { popup: { widgets: ["network"] } });
    await flush();
    expect(sizeReports().length).toBe(before + 1);
  });
});

describe("createHeightReporter", () => {
  const cases: { name: string; steps: (number | "layout")[]; want: number[] }[] = [
    { name: "nothing below 80 px", steps: [79, 79.0, 80], want: [80] },
    { name: "rounds up and reports a change of a pixel", steps: [300, 300.4, 301, 300.2], want: [300, 301] },
    { name: "a shrink is reported too", steps: [420, 180], want: [420, 180] },
    { name: "each layout reports its first measurement", steps: [300, "layout", 300, 300], want: [300, 300] },
    { name: "a small measurement after a layout is still not reported", steps: [300, "layout", 60], want: [300] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const sent: number[] = [];
      const r = createHeightReporter((h) => sent.push(h));
      for (const s of c.steps) s === "layout" ? r.newLayout() : r.measure(s);
      expect(sent).toEqual(c.want);
    });
  }
});
