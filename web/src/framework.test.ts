import { afterEach, beforeEach, describe, expect, it } from "vitest";

import {
  checkForUpdates,
  getCurrentWindow,
  getVersion,
  invoke,
  launchAtLogin,
  listen,
  THEME_CHANGED_EVENT,
  UPDATER_DOWNLOAD_EVENT_PREFIX,
  type DownloadEvent,
} from "./framework";

// A bridge like the one the framework injects: calls are recorded and
// answered by the test, events are pushed by the test.
function fakeBridge(label: string) {
  type Handler = (e: { event: string; payload: unknown }) => void;
  const calls: { command: string; args: unknown; resolve: (v: unknown) => void; reject: (v: unknown) => void }[] = [];
  const handlers = new Map<string, Set<Handler>>();
  const bridge = {
    label,
    invoke: (command: string, args?: Record<string, unknown>) =>
      new Promise((resolve, reject) => calls.push({ command, args, resolve, reject })),
    listen: (event: string, handler: Handler) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => {
        handlers.get(event)!.delete(handler);
      };
    },
  };
  const push = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h({ event, payload }));
  return { bridge, calls, push };
}

describe("framework module", () => {
  let fake: ReturnType<typeof fakeBridge>;
  beforeEach(() => {
    fake = fakeBridge("popup");
    window.__ORVANITE__ = fake.bridge;
  });
  afterEach(() => {
    delete window.__ORVANITE__;
  });

  it("passes commands through and settles with the native answer", async () => {
    const ok = invoke<number>("get_snapshot");
    const bad = invoke("save_settings", { settings: {} });
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ["get_snapshot", {}],
      ["save_settings", { settings: {} }],
    ]);
    fake.calls[0].resolve(42);
    fake.calls[1].reject("store failed");
    await expect(ok).resolves.toBe(42);
    await expect(bad).rejects.toBe("store failed");
  });

  it("maps the window and plugin calls onto framework commands", () => {
    const w = getCurrentWindow();
    expect(w.label).toBe("popup");
    void w.setTheme(null);
    void w.setTheme("dark");
    void w.setSize(360, 240);
    void w.startDragging();
    void getVersion();
    void launchAtLogin.isEnabled();
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ["plugin:window|set_theme", { theme: null }],
      ["plugin:window|set_theme", { theme: "dark" }],
      ["plugin:window|set_size", { width: 360, height: 240 }],
      ["plugin:window|start_dragging", {}],
      ["plugin:app|version", {}],
      ["plugin:autostart|is_enabled", {}],
    ]);
  });

  it("delivers events until unlistened", async () => {
    const seen: unknown[] = [];
    const unlisten = await listen<number>("orvanite://snapshot", (e) => seen.push(e.payload));
    const themes: string[] = [];
    await getCurrentWindow().onThemeChanged((e) => themes.push(e.payload));
    fake.push("orvanite://snapshot", 1);
    fake.push("orvanite://settings", 2);
    fake.push(THEME_CHANGED_EVENT, "dark");
    unlisten();
    fake.push("orvanite://snapshot", 3);
    expect(seen).toEqual([1]);
    expect(themes).toEqual(["dark"]);
  });

  it("an update from the check downloads with its own events, installs and closes by its resource id", async () => {
    const checked = checkForUpdates();
    fake.calls[0].resolve({ rid: 7, currentVersion: "0.1.0", version: "0.2.0", date: "", body: "n", rawJson: { a: 1 } });
    const update = (await checked)!;
    expect([update.version, update.body, update.rawJson]).toEqual(["0.2.0", "n", { a: 1 }]);

    const seen: DownloadEvent[] = [];
    const download = update.download((e) => seen.push(e));
    await Promise.resolve();
    const call = fake.calls[1];
    expect(call.command).toBe("plugin:updater|download");
    const { rid, onEvent } = call.args as { rid: number; onEvent: string };
    expect(rid).toBe(7);
    fake.push(UPDATER_DOWNLOAD_EVENT_PREFIX + onEvent, { event: "Started", data: { contentLength: 10 } });
    fake.push(UPDATER_DOWNLOAD_EVENT_PREFIX + "someone-else", { event: "Finished" });
    call.resolve(null);
    await download;
    fake.push(UPDATER_DOWNLOAD_EVENT_PREFIX + onEvent, { event: "Finished" });
    expect(seen).toEqual([{ event: "Started", data: { contentLength: 10 } }]);

    void update.install();
    void update.downloadAndInstall();
    void update.close();
    expect(fake.calls.slice(2).map((c) => [c.command, c.args])).toEqual([
      ["plugin:updater|install", { rid: 7 }],
      ["plugin:updater|download_and_install", { rid: 7 }],
      ["plugin:resources|close", { rid: 7 }],
    ]);
  });

  it("a check with nothing on offer gives null", async () => {
    const checked = checkForUpdates();
    fake.calls[0].resolve(null);
    await expect(checked).resolves.toBeNull();
  });

  it("rejects calls outside the desktop framework", async () => {
    delete window.__ORVANITE__;
    await expect(invoke("get_settings")).rejects.toBe("not running inside the desktop framework");
  });
});
