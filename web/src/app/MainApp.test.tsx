import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { snapshot } from "../test/fixtures";
import { installBridge, installMediaQuery, type FakeBridge } from "../test/bridge";
import { FROST_KEY, MainApp, migrateGlass, persistSettings } from "./MainApp";
import { defaultSettings, normalizeAppSettings } from "./settings";
import type { AppSettings } from "./types";

const flush = () => new Promise((r) => setTimeout(r, 0));

let bridge: FakeBridge;
let stored: Record<string, unknown>;
let loginEnabled: boolean;

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(FROST_KEY, "1");
  installMediaQuery(false);
  stored = { ...defaultSettings, accentColor: "#5B4A7A", design: "soft" };
  loginEnabled = false;
  bridge = installBridge("main", {
    "plugin:app|version": () => "0.1.0-alpha.30",
    "plugin:os|locale": () => "en-US",
    get_snapshot: () => snapshot(),
    get_settings: () => stored,
    save_settings: (args) => {
      // The native side clamps and answers what it stored.
      const s = args.settings as AppSettings;
      stored = { ...s, pollIntervalMs: Math.min(1000, Math.max(700, s.pollIntervalMs)) };
      return stored;
    },
    "plugin:autostart|is_enabled": () => loginEnabled,
  });
});

afterEach(() => {
  cleanup();
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe("persistSettings", () => {
  it("shows the normalised settings, saves once, shows the stored answer and follows launch at login", async () => {
    loginEnabled = false;
    bridge.answers.save_settings = () => ({ ...defaultSettings, launchAtLogin: true, pollIntervalMs: 900 });
    const shown: AppSettings[] = [];
    const result = await persistSettings({ ...defaultSettings, launchAtLogin: true, accentColor: "#ABCDEF" }, (s) =>
      shown.push(s),
    );
    expect(bridge.callsOf("save_settings")).toEqual([
      { settings: normalizeAppSettings({ ...defaultSettings, launchAtLogin: true, accentColor: "#abcdef" }) },
    ]);
    expect(shown.map((s) => [s.accentColor, s.pollIntervalMs])).toEqual([
      ["#abcdef", 1000],
      ["#3d6b8a", 900],
    ]);
    expect(result?.pollIntervalMs).toBe(900);
    expect(bridge.calls.map((c) => c.command)).toEqual([
      "save_settings",
      "plugin:autostart|is_enabled",
      "plugin:autostart|enable",
    ]);
  });

  it.each([
    [true, false, "plugin:autostart|disable"],
    [true, true, null],
    [false, false, null],
  ])("login item enabled=%s with stored launchAtLogin=%s calls %s", async (enabled, wanted, call) => {
    loginEnabled = enabled;
    await persistSettings({ ...defaultSettings, launchAtLogin: wanted }, () => {});
    const changes = bridge.calls.map((c) => c.command).filter((c) => c.endsWith("|enable") || c.endsWith("|disable"));
    expect(changes).toEqual(call ? [call] : []);
  });

  it("keeps the normalised settings and leaves the login item alone when the save fails", async () => {
    bridge.answers.save_settings = () => {
      throw "invalid args `settings` for command `save_settings`: not an unsigned integer";
    };
    const shown: AppSettings[] = [];
    const result = await persistSettings({ ...defaultSettings, pollIntervalMs: 750.5 }, (s) => shown.push(s));
    expect(result).toBeNull();
    expect(shown.map((s) => s.pollIntervalMs)).toEqual([750.5]);
    expect(bridge.calls.map((c) => c.command)).toEqual(["save_settings"]);
  });
});

describe("migrateGlass", () => {
  it.each([
    [null, "glass", false, true, 1],
    [null, "glass", true, true, 0],
    [null, "soft", false, false, 0],
    ["1", "glass", false, false, 0],
  ])("key %j, design %s, softGlass %s gives softGlass %s and %i saves", (key, design, glass, want, saves) => {
    localStorage.clear();
    if (key !== null) localStorage.setItem(FROST_KEY, key);
    const out = migrateGlass({ ...defaultSettings, design: design as AppSettings["design"], softGlass: glass });
    expect(out.softGlass).toBe(want);
    expect(localStorage.getItem(FROST_KEY)).toBe("1");
    expect(bridge.callsOf("save_settings")).toHaveLength(saves);
  });
});

describe("MainApp", () => {
  it("starts with the stored settings and snapshot, and reports the first screen", async () => {
    const { container } = render(<MainApp />);
    const app = container.querySelector(".app") as HTMLElement;
    expect(app.dataset.design).toBe("glass");
    await screen.findByText("MacBook Pro");
    expect(app.dataset.design).toBe("soft");
    expect(app.style.getPropertyValue("--accent")).toBe("#5b4a7a");
    expect(screen.getByText("v0.1.0-alpha.30").className).toBe("app-version");
    expect(bridge.callsOf("track_screen")).toEqual([{ screen: "mac" }]);
    await waitFor(() => expect(document.documentElement.dataset.glass).toBe("1"));
    expect(document.documentElement.dataset.theme).toBe("light");
  });

  it.each([
    ["glass", true, true],
    ["soft", true, false],
    ["pulse", true, true],
    ["densePro", false, true],
    ["refined", false, false],
  ])("design %s draws battery glyphs: %s (glass effect %s)", async (design, viz, glass) => {
    stored = { ...stored, design, softGlass: glass };
    const { container } = render(<MainApp />);
    await screen.findByText("MacBook Pro");
    const app = container.querySelector(".app") as HTMLElement;
    expect([app.dataset.design, app.dataset.glass, app.dataset.softGlass]).toEqual([design, glass ? "1" : "0", glass ? "1" : "0"]);
    await waitFor(() => expect(document.documentElement.dataset.glass).toBe(glass ? "1" : "0"));
    expect(container.querySelector(".battery-viz") !== null).toBe(viz);
  });

  it("keeps the defaults and shows no Mac view when start-up fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.answers.get_settings = () => {
      throw "store unreadable";
    };
    const { container } = render(<MainApp />);
    await waitFor(() => expect(error).toHaveBeenCalled());
    expect((container.querySelector(".app") as HTMLElement).dataset.design).toBe("glass");
    expect(container.querySelector(".mac-view")).toBeNull();
  });

  it("follows the snapshot, open-settings and fan-error events", async () => {
    render(<MainApp />);
    await screen.findByText("MacBook Pro");
    bridge.push("orvanite://snapshot", snapshot({ model: "MacBook Air" }));
    await screen.findByText("MacBook Air");

    bridge.push("orvanite://fan-error", " x ");
    await waitFor(() => expect(document.querySelector(".fan-error")?.textContent).toBe(" x "));
    bridge.push("orvanite://fan-error", "   ");
    await waitFor(() => expect(document.querySelector(".fan-error")).toBeNull());

    // The scheduled start-up check may have run; opening Settings adds none.
    const updaterCalls = () => bridge.calls.filter((c) => c.command.startsWith("plugin:updater")).length;
    const before = updaterCalls();
    bridge.push("orvanite://open-settings", "updates");
    await screen.findByText("Launch at login");
    expect(screen.getByRole("button", { name: "Settings" }).className).toBe("tab on");
    await waitFor(() => expect(bridge.callsOf("track_screen")).toEqual([{ screen: "mac" }, { screen: "settings" }]));
    expect(updaterCalls()).toBe(before);
  });

  it("follows settings saved elsewhere, so its next save keeps them", async () => {
    render(<MainApp />);
    await screen.findByText("MacBook Pro");
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    const login = (await screen.findByLabelText("Launch at login")) as HTMLInputElement;
    expect(login.checked).toBe(false);
    // The menu turned launch at login on: the login item and the file say so.
    loginEnabled = true;
    stored = { ...stored, launchAtLogin: true };
    bridge.push("orvanite://settings", stored);
    await waitFor(() => expect(login.checked).toBe(true));

    fireEvent.click(screen.getByRole("button", { name: "#8a5a3d" }));
    await waitFor(() => expect(bridge.callsOf("plugin:autostart|is_enabled")).toHaveLength(1));
    expect(bridge.callsOf("save_settings")).toHaveLength(1);
    expect(bridge.callsOf("save_settings")[0].settings).toMatchObject({ launchAtLogin: true, accentColor: "#8a5a3d" });
    await flush();
    expect(bridge.calls.map((c) => c.command)).not.toContain("plugin:autostart|disable");
  });

  it.each([
    ["auto", "tr-TR", "tr"],
    ["en", "tr-TR", "en"],
    ["tr", "en-US", "tr"],
    ["auto", "de-DE", "en"],
  ])("locale %s with the OS locale %s makes the document's language %s", async (locale, os, lang) => {
    bridge.answers["plugin:os|locale"] = () => os;
    stored = { ...stored, locale };
    render(<MainApp />);
    await screen.findByText("MacBook Pro");
    await waitFor(() => expect(document.documentElement.lang).toBe(lang));
  });

  it("stops listening when it unmounts", async () => {
    const { unmount } = render(<MainApp />);
    await screen.findByText("MacBook Pro");
    expect(bridge.listeners("orvanite://snapshot")).toBe(1);
    unmount();
    expect(bridge.listeners("orvanite://snapshot")).toBe(0);
    expect(bridge.listeners("orvanite://fan-error")).toBe(0);
  });

  it("sets every fan to one mode through one save, then refreshes the snapshot", async () => {
    stored = { ...stored, fanModes: { "1": "fullPower" } };
    render(<MainApp />);
    await screen.findByText("MacBook Pro");
    const all = screen.getByRole("combobox", { name: "Fan control" }) as HTMLSelectElement;
    expect(all.value).toBe("");
    expect(all.options[0].textContent).toBe("Mixed");
    expect(all.options[0].disabled).toBe(true);
    const snapshotsBefore = bridge.callsOf("get_snapshot").length;

    fireEvent.change(all, { target: { value: "auto" } });
    await waitFor(() => expect(bridge.callsOf("get_snapshot").length).toBe(snapshotsBefore + 1));
    const saves = bridge.callsOf("save_settings");
    expect(saves).toHaveLength(1);
    expect((saves[0].settings as AppSettings).fanModes).toEqual({ "0": "auto", "1": "auto" });
    await waitFor(() => expect((screen.getByRole("combobox", { name: "Fan control" }) as HTMLSelectElement).value).toBe("auto"));
  });

  it("changes one fan and skips the refresh when the save fails", async () => {
    bridge.answers.save_settings = () => {
      throw "store failed";
    };
    render(<MainApp />);
    await screen.findByText("MacBook Pro");
    const before = bridge.callsOf("get_snapshot").length;
    fireEvent.change(screen.getByRole("combobox", { name: "Right Fan control" }), { target: { value: "fullPower" } });
    await waitFor(() => expect(bridge.callsOf("save_settings")).toHaveLength(1));
    expect((bridge.callsOf("save_settings")[0].settings as AppSettings).fanModes).toEqual({ "1": "fullPower" });
    await flush();
    expect(bridge.callsOf("get_snapshot").length).toBe(before);
  });

  it("drags the window from the title row but never from tabs or select boxes", async () => {
    const { container } = render(<MainApp />);
    await screen.findByText("MacBook Pro");
    const drags = () => bridge.callsOf("plugin:window|start_dragging").length;
    fireEvent.mouseDown(screen.getByRole("button", { name: "Devices" }), { button: 0 });
    fireEvent.mouseDown(screen.getByRole("combobox", { name: "Fan control" }), { button: 0 });
    expect(drags()).toBe(0);
    const row = container.querySelector(".titlebar-row") as HTMLElement;
    fireEvent.mouseDown(row, { button: 2 });
    expect(drags()).toBe(0);
    fireEvent.mouseDown(container.querySelector(".brand-icon") as HTMLElement, { button: 0 });
    expect(drags()).toBe(1);
    expect(row.hasAttribute("data-orvanite-drag-region")).toBe(true);
  });

  it("follows the OS theme only while the appearance is system", async () => {
    const media = installMediaQuery(false);
    render(<MainApp />);
    await screen.findByText("MacBook Pro");
    media.set(true);
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("dark"));
    bridge.push("framework://theme-changed", "light");
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("light"));

    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    fireEvent.change(await screen.findByRole("combobox", { name: "Appearance" }), { target: { value: "dark" } });
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("dark"));
    expect(bridge.callsOf("plugin:window|set_theme").slice(-1)[0]).toEqual({ theme: "dark" });
    media.set(false);
    bridge.push("framework://theme-changed", "light");
    await flush();
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(media.listenerCount()).toBe(0);
    expect(bridge.listeners("framework://theme-changed")).toBe(0);

    fireEvent.change(screen.getByRole("combobox", { name: "Appearance" }), { target: { value: "system" } });
    await waitFor(() => expect(document.documentElement.dataset.theme).toBe("light"));
    expect(bridge.callsOf("plugin:window|set_theme").slice(-1)[0]).toEqual({ theme: null });
  });
});
