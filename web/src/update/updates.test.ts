import { beforeEach, describe, expect, it, vi } from "vitest";

import type { DownloadEvent } from "../framework";
import { fakeUpdate } from "./fakeUpdate";

const fw = vi.hoisted(() => ({
  checkForUpdates: vi.fn(),
  getVersion: vi.fn(),
  relaunch: vi.fn(),
}));
vi.mock("../framework", () => fw);

import {
  createUpdater,
  downloadProgress,
  PENDING_AUTO_INSTALL_KEY,
  PENDING_UPDATE_NOTES_KEY,
  readPendingRecord,
  UPDATER_UNAVAILABLE_MESSAGE,
} from "./updates";

beforeEach(() => {
  localStorage.clear();
  vi.resetAllMocks();
  fw.getVersion.mockResolvedValue("0.1.0-alpha.30");
  fw.relaunch.mockResolvedValue(undefined);
});

describe("checkForUpdate", () => {
  it.each([
    ["an offered update", async () => fakeUpdate({ rawJson: { mandatory: true } }),
      { status: "available", currentVersion: "0.1.0-alpha.30", version: "0.1.0-alpha.31", notes: "Notes", mandatory: true }],
    ["mandatory as text", async () => fakeUpdate({ rawJson: { mandatory: "true" } }),
      { status: "available", currentVersion: "0.1.0-alpha.30", version: "0.1.0-alpha.31", notes: "Notes", mandatory: false }],
    ["mandatory as 1, empty notes", async () => fakeUpdate({ rawJson: { mandatory: 1 }, body: "" }),
      { status: "available", currentVersion: "0.1.0-alpha.30", version: "0.1.0-alpha.31", notes: "", mandatory: false }],
    ["nothing on offer", async () => null, { status: "up-to-date", currentVersion: "0.1.0-alpha.30" }],
    ["a network failure in any case", async () => { throw "NetWork unreachable"; },
      { status: "unavailable", currentVersion: "0.1.0-alpha.30", message: UPDATER_UNAVAILABLE_MESSAGE }],
    ["a missing release", async () => { throw new Error("the server answered with HTTP status 404"); },
      { status: "unavailable", currentVersion: "0.1.0-alpha.30", message: UPDATER_UNAVAILABLE_MESSAGE }],
    ["another failure", async () => { throw "timeout"; },
      { status: "error", currentVersion: "0.1.0-alpha.30", message: "timeout" }],
  ])("%s", async (_name, check, want) => {
    fw.checkForUpdates.mockImplementation(check);
    expect(await createUpdater().checkForUpdate()).toEqual(want);
  });
});

describe("downloadProgress", () => {
  it.each([
    ["no length: 0 until finished", [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 50 } }, { event: "Finished" }], [0, 0, 100]],
    ["capped at 100", [{ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: 60 } }, { event: "Progress", data: { chunkLength: 60 } }], [0, 60, 100]],
  ] as [string, DownloadEvent[], number[]][])("%s", (_name, events, want) => {
    const seen: number[] = [];
    const onEvent = downloadProgress((p) => seen.push(p))!;
    events.forEach(onEvent);
    expect(seen).toEqual(want);
  });

  it("follows nothing without a report callback", () => {
    expect(downloadProgress(undefined)).toBeUndefined();
  });
});

describe("held update and records", () => {
  it("installing without a download fails and leaves the records alone", async () => {
    localStorage.setItem(PENDING_AUTO_INSTALL_KEY, JSON.stringify({ version: "0.1.0-alpha.31", notes: "n" }));
    await expect(createUpdater().installDownloadedUpdateNow()).rejects.toThrow("No downloaded update — download first");
    expect(readPendingRecord(PENDING_AUTO_INSTALL_KEY)).toEqual({ version: "0.1.0-alpha.31", notes: "n" });
    expect(localStorage.getItem(PENDING_UPDATE_NOTES_KEY)).toBeNull();
  });

  it("downloads with progress, then installs now: notes recorded, schedule removed, restart", async () => {
    const update = fakeUpdate();
    fw.checkForUpdates.mockResolvedValue(update);
    localStorage.setItem(PENDING_AUTO_INSTALL_KEY, JSON.stringify({ version: "0.1.0-alpha.31", notes: "" }));
    const u = createUpdater();
    const seen: number[] = [];
    expect(await u.downloadAvailableUpdate((p) => seen.push(p))).toEqual({ version: "0.1.0-alpha.31", notes: "Notes" });
    expect(seen).toEqual([0, 50, 100, 100]);
    await u.installDownloadedUpdateNow();
    expect(update.install).toHaveBeenCalledOnce();
    expect(fw.relaunch).toHaveBeenCalledOnce();
    expect(JSON.parse(localStorage.getItem(PENDING_UPDATE_NOTES_KEY)!)).toEqual({ version: "0.1.0-alpha.31", notes: "Notes" });
    expect(localStorage.getItem(PENDING_AUTO_INSTALL_KEY)).toBeNull();
    // The held update is gone once installed.
    await expect(u.installDownloadedUpdateNow()).rejects.toThrow("No downloaded update — download first");
  });

  it("scheduling records the install for next launch and closes the held download", async () => {
    const update = fakeUpdate();
    fw.checkForUpdates.mockResolvedValue(update);
    const u = createUpdater();
    await u.downloadAvailableUpdate();
    await u.scheduleInstallOnNextLaunch("0.1.0-alpha.31", "  raw notes ");
    expect(update.close).toHaveBeenCalledOnce();
    expect(JSON.parse(localStorage.getItem(PENDING_AUTO_INSTALL_KEY)!)).toEqual({ version: "0.1.0-alpha.31", notes: "  raw notes " });
    await expect(u.installDownloadedUpdateNow()).rejects.toThrow("No downloaded update — download first");
  });

  it("a download with nothing on offer fails", async () => {
    fw.checkForUpdates.mockResolvedValue(null);
    await expect(createUpdater().downloadAvailableUpdate()).rejects.toThrow("No update available");
  });

  it.each([
    ["missing", null],
    ["not JSON", "{oops"],
    ["empty version", JSON.stringify({ version: "", notes: "x" })],
    ["version not text", JSON.stringify({ version: 31 })],
  ])("a record that is %s counts as absent", (_name, text) => {
    if (text !== null) localStorage.setItem(PENDING_AUTO_INSTALL_KEY, text);
    expect(readPendingRecord(PENDING_AUTO_INSTALL_KEY)).toBeNull();
  });

  it("notes that are not text read as empty", () => {
    localStorage.setItem(PENDING_AUTO_INSTALL_KEY, JSON.stringify({ version: "1.0.0", notes: 5 }));
    expect(readPendingRecord(PENDING_AUTO_INSTALL_KEY)).toEqual({ version: "1.0.0", notes: "" });
  });
});

describe("runStartupInstall", () => {
  it("removes a record for the installed version without installing", async () => {
    localStorage.setItem(PENDING_AUTO_INSTALL_KEY, JSON.stringify({ version: "0.1.0-alpha.30", notes: "" }));
    expect(await createUpdater().runStartupInstall(() => {})).toEqual({ result: "idle" });
    expect(localStorage.getItem(PENDING_AUTO_INSTALL_KEY)).toBeNull();
    expect(fw.checkForUpdates).not.toHaveBeenCalled();
  });

  it("installs once per page; a failure clears the mark and keeps the record", async () => {
    localStorage.setItem(PENDING_AUTO_INSTALL_KEY, JSON.stringify({ version: "0.1.0-alpha.31", notes: "" }));
    const failing = fakeUpdate({ downloadAndInstall: vi.fn(async () => { throw "disk full"; }) });
    fw.checkForUpdates.mockResolvedValue(failing);
    const u = createUpdater();
    expect(await u.runStartupInstall(() => {})).toEqual({ result: "failed", message: "disk full" });
    expect(readPendingRecord(PENDING_AUTO_INSTALL_KEY)?.version).toBe("0.1.0-alpha.31");

    const good = fakeUpdate();
    fw.checkForUpdates.mockResolvedValue(good);
    const seen: number[] = [];
    expect(await u.runStartupInstall((p) => seen.push(p))).toEqual({ result: "started", installed: true });
    expect(seen).toEqual([0, 0, 50, 100, 100, 100]);
    expect(fw.relaunch).toHaveBeenCalledOnce();
    localStorage.setItem(PENDING_AUTO_INSTALL_KEY, JSON.stringify({ version: "0.1.0-alpha.32", notes: "" }));
    expect(await u.runStartupInstall(() => {})).toEqual({ result: "started", installed: true });
    expect(good.downloadAndInstall).toHaveBeenCalledOnce();
  });
});
