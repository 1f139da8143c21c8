import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, describe, expect, it, vi } from "vitest";

import { defaultSettings, normalizeAccent } from "../app/settings";
import type { UpdateStatus } from "../app/slots";
import type { AppSettings } from "../app/types";
import { translate } from "../i18n/messages";
import { intervalOnBlur, SettingsView } from "./SettingsView";

const tt = (key: Parameters<typeof translate>[1]) => translate("en", key);

afterEach(cleanup);

function renderSettings(over: Partial<AppSettings> = {}, update: { busy?: boolean; status?: UpdateStatus | null } = {}) {
  const onPersist = vi.fn();
  const onSettingsDraft = vi.fn();
  const onCheckUpdates = vi.fn();
  const onInstallUpdate = vi.fn();
  const settings = { ...defaultSettings, ...over };
  const utils = render(
    <SettingsView
      settings={settings}
      snapshot={null}
      tt={tt}
      onPersist={onPersist}
      onSettingsDraft={onSettingsDraft}
      normalizeAccent={normalizeAccent}
      updateBusy={update.busy ?? false}
      updateStatus={update.status ?? null}
      onCheckUpdates={onCheckUpdates}
      onInstallUpdate={onInstallUpdate}
    />,
  );
  return { ...utils, settings, onPersist, onSettingsDraft, onCheckUpdates, onInstallUpdate };
}

describe("SettingsView", () => {
  it("saves pulse with its accent, and other designs keep the accent", () => {
    const { onPersist, settings } = renderSettings({ accentColor: "#00e5d1" });
    fireEvent.click(screen.getByRole("button", { name: "Pulse" }));
    fireEvent.click(screen.getByRole("button", { name: "Soft" }));
    expect(onPersist.mock.calls).toEqual([
      [{ ...settings, design: "pulse", accentColor: "#00e5d1" }],
      [{ ...settings, design: "soft" }],
    ]);
    expect(screen.getByRole("button", { name: "Glass" }).className).toBe("btn on");
    expect(screen.getByRole("button", { name: "Soft" }).className).toBe("btn");
  });

  it("saves a picked colour in lower case and marks the matching swatch", () => {
    const { onPersist } = renderSettings({ accentColor: "#5b4a7a" });
    expect(screen.getByRole("button", { name: "#5b4a7a" }).className).toBe("soft-swatch on");
    expect(screen.getByRole("button", { name: "#3d6b8a" }).className).toBe("soft-swatch");
    const picker = document.querySelector("input[type=color]") as HTMLInputElement;
    fireEvent.change(picker, { target: { value: "#8A5A3D" } });
    fireEvent.click(screen.getByRole("button", { name: "#6b3d4a" }));
    expect(onPersist.mock.calls.map(([s]) => s.accentColor)).toEqual(["#8a5a3d", "#6b3d4a"]);
  });

  it.each<[string, Partial<AppSettings>]>([
    ["Launch at login", { launchAtLogin: true }],
    ["Send anonymous usage data", { usageDataEnabled: false }],
    ["Glass effect", { softGlass: false }],
    ["Check for updates at launch", { checkUpdatesOnLaunch: true }],
  ])("the checkbox %s saves %j", (label, patch) => {
    const { onPersist, settings } = renderSettings();
    fireEvent.click(screen.getByLabelText(label));
    expect(onPersist.mock.calls).toEqual([[{ ...settings, ...patch }]]);
  });

  it("saves the language and appearance choices", () => {
    const { onPersist } = renderSettings();
    fireEvent.change(screen.getByRole("combobox", { name: "Language" }), { target: { value: "tr" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Appearance" }), { target: { value: "light" } });
    expect(onPersist.mock.calls.map(([s]) => [s.locale, s.appearance])).toEqual([
      ["tr", "system"],
      ["auto", "light"],
    ]);
  });

  it("shows each interval keystroke as a draft and saves on leaving the field", () => {
    const { onPersist, onSettingsDraft, settings } = renderSettings();
    const field = screen.getByRole("spinbutton", { name: "Host refresh (ms)" });
    fireEvent.input(field, { target: { value: "" } });
    fireEvent.input(field, { target: { value: "850" } });
    expect(onSettingsDraft.mock.calls.map(([s]) => s.pollIntervalMs)).toEqual([0, 850]);
    expect(onPersist).not.toHaveBeenCalled();
    fireEvent.blur(field, { target: { value: "850" } });
    expect(onPersist.mock.calls).toEqual([[{ ...settings, pollIntervalMs: 850 }]]);
  });

  it("keeps what is typed while the interval field has focus, and commits it on leaving or Enter", () => {
    const onPersist = vi.fn();
    const drafts: number[] = [];
    // Shows every draft, as the main window does.
    function Host() {
      const [settings, setSettings] = useState<AppSettings>(defaultSettings);
      return (
        <SettingsView
          settings={settings}
          snapshot={null}
          tt={tt}
          onPersist={(s) => {
            onPersist(s);
            setSettings(s);
          }}
          onSettingsDraft={(s) => {
            drafts.push(s.pollIntervalMs);
            setSettings(s);
          }}
          normalizeAccent={normalizeAccent}
          updateBusy={false}
          updateStatus={null}
          onCheckUpdates={() => {}}
          onInstallUpdate={() => {}}
        />
      );
    }
    render(<Host />);
    const field = screen.getByRole("spinbutton", { name: "Host refresh (ms)" }) as HTMLInputElement;
    expect(field.value).toBe("1000");

    field.focus();
    fireEvent.input(field, { target: { value: "" } });
    expect(field.value).toBe("");
    fireEvent.input(field, { target: { value: "9e2" } });
    expect(field.value).toBe("9e2");
    expect(drafts).toEqual([0, 900]);
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onPersist.mock.calls.map(([s]) => s.pollIntervalMs)).toEqual([900]);
    expect(field.value).toBe("900");

    field.focus();
    fireEvent.input(field, { target: { value: "5000" } });
    expect(field.value).toBe("5000");
    act(() => field.blur());
    expect(onPersist.mock.calls.map(([s]) => s.pollIntervalMs)).toEqual([900, 1000]);
    expect(field.value).toBe("1000");
  });

  it.each([
    ["", 700],
    ["0", 700],
    ["-5", 700],
    ["1500", 1000],
    ["850", 850],
    ["750.5", 751],
    ["850.4", 850],
    ["1000.4", 1000],
    ["abc", 700],
  ])("leaving the interval field with %j saves %j", (text, want) => {
    expect(intervalOnBlur(text)).toBe(want);
  });

  it.each<[string, boolean, UpdateStatus | null, string]>([
    ["idle", false, null, "Check for updates"],
    ["busy", true, null, "Checking…"],
    ["up to date", false, { status: "up-to-date", currentVersion: "0.1.0-alpha.30" }, "Check for updatesYou're up to date (0.1.0-alpha.30)"],
    [
      "available",
      true,
      { status: "available", currentVersion: "0.1.0-alpha.30", version: "0.1.0-alpha.31", notes: "", mandatory: false },
      "Checking…Update available: 0.1.0-alpha.31Install update",
    ],
    ["error", false, { status: "error", currentVersion: "?", message: "network down" }, "Check for updatesnetwork down"],
    ["unavailable", false, { status: "unavailable", currentVersion: "?", message: "not ready" }, "Check for updatesnot ready"],
  ])("update block while %s", (_name, busy, status, text) => {
    renderSettings({}, { busy, status });
    const block = document.querySelector(".update-block") as HTMLElement;
    expect(block.textContent).toBe(text);
    for (const b of block.querySelectorAll("button")) expect(b.disabled).toBe(busy);
  });

  it("starts a check and an install through the update controls", () => {
    const { onCheckUpdates, onInstallUpdate } = renderSettings(
      {},
      { status: { status: "available", currentVersion: "1", version: "2", notes: "", mandatory: false } },
    );
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    fireEvent.click(screen.getByRole("button", { name: "Install update" }));
    expect([onCheckUpdates.mock.calls.length, onInstallUpdate.mock.calls.length]).toEqual([1, 1]);
  });
});
