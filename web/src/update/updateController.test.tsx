import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const fw = vi.hoisted(() => ({
  checkForUpdates: vi.fn(),
  getVersion: vi.fn(),
  relaunch: vi.fn(),
}));
vi.mock("../framework", () => fw);

import { InstallSplash } from "./InstallSplash";
import { updateController, UPDATE_CHECK_INTERVAL_MS, type UpdateController } from "./updateController";
import { createUpdater, PENDING_AUTO_INSTALL_KEY, type Updater } from "./updates";
import { fakeUpdate } from "./fakeUpdate";

const LABELS = {
  installSplashTitle: "Installing update",
  installSplashPreparing: "Preparing…",
  installSplashDownloading: "Downloading…",
  installSplashInstalling: "Installing…",
  installSplashError: "Update failed",
  dismiss: "Dismiss",
};

let ctl: UpdateController;
function Harness({ version, updater }: { version: string | null; updater: Updater }) {
  ctl = updateController(version, updater);
  const b = ctl.bootInstall;
  return b ? (
    <InstallSplash
      version={b.version}
      phase={b.phase}
      percent={b.pct}
      errorMessage={b.errorMessage}
      labels={LABELS}
      onDismiss={ctl.dismissBootInstallError}
    />
  ) : null;
}

// Effects run when an act ends, and their promises settle in the next one.
async function flush() {
  for (let round = 0; round < 3; round++)
    await act(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
}

function splashText(): string | null {
  return document.querySelector(".install-splash")?.textContent ?? null;
}

beforeEach(() => {
  localStorage.clear();
  vi.resetAllMocks();
  vi.useFakeTimers();
  fw.getVersion.mockResolvedValue("0.1.0-alpha.30");
  fw.relaunch.mockResolvedValue(undefined);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("start-up install", () => {
  it("moves the splash through its phases and runs no scheduled check", async () => {
    localStorage.setItem(PENDING_AUTO_INSTALL_KEY, JSON.stringify({ version: "0.1.0-alpha.31", notes: "n" }));
    let finish!: () => void;
    let push!: (e: unknown) => void;
    const update = fakeUpdate({
      downloadAndInstall: vi.fn((onEvent) => {
        push = onEvent;
        return new Promise<void>((r) => (finish = r));
      }),
    });
    fw.checkForUpdates.mockResolvedValue(update);
    render(<Harness version={null} updater={createUpdater()} />);
    expect(splashText()).toBe("Installing updatev0.1.0-alpha.31Preparing…");
    await flush();
    await act(async () => {
      push({ event: "Started", data: { contentLength: 1000 } });
      push({ event: "Progress", data: { chunkLength: 996 } });
    });
    expect(splashText()).toBe("Installing updatev0.1.0-alpha.31Downloading…100%");
    expect(ctl.bootInstall?.pct).toBeCloseTo(99.6);
    await act(async () => push({ event: "Finished" }));
    expect(ctl.bootInstall).toMatchObject({ phase: "installing", pct: 100 });
    expect(splashText()).toBe("Installing updatev0.1.0-alpha.31Installing…");

    // The version becoming known starts no schedule while the record exists.
    render(<Harness version="0.1.0-alpha.30" updater={createUpdater()} />, { container: document.body.firstElementChild as HTMLElement });
    await act(async () => finish());
    await flush();
    expect(fw.relaunch).toHaveBeenCalledOnce();
    await act(async () => void vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS));
    expect(fw.checkForUpdates).toHaveBeenCalledOnce();
  });

  it("a record for the installed version goes away with its splash, and the schedule starts", async () => {
    localStorage.setItem(PENDING_AUTO_INSTALL_KEY, JSON.stringify({ version: "0.1.0-alpha.30", notes: "" }));
    fw.checkForUpdates.mockResolvedValue(null);
    render(<Harness version="0.1.0-alpha.30" updater={createUpdater()} />);
    await flush();
    expect(splashText()).toBeNull();
    expect(localStorage.getItem(PENDING_AUTO_INSTALL_KEY)).toBeNull();
    expect(fw.checkForUpdates).toHaveBeenCalledOnce();
    expect(ctl.updateStatus).toEqual({ status: "up-to-date", currentVersion: "0.1.0-alpha.30" });
  });

  it("a failure shows the error; dismissing removes the record and runs one check only", async () => {
    localStorage.setItem(PENDING_AUTO_INSTALL_KEY, JSON.stringify({ version: "0.1.0-alpha.31", notes: "" }));
    fw.checkForUpdates.mockRejectedValueOnce("timeout").mockResolvedValue(null);
    render(<Harness version="0.1.0-alpha.30" updater={createUpdater()} />);
    await flush();
    expect(splashText()).toBe("Installing updatev0.1.0-alpha.31Update failedtimeoutDismiss");
    expect(localStorage.getItem(PENDING_AUTO_INSTALL_KEY)).not.toBeNull();
    fireEvent.click(screen.getByText("Dismiss"));
    await flush();
    expect(splashText()).toBeNull();
    expect(localStorage.getItem(PENDING_AUTO_INSTALL_KEY)).toBeNull();
    expect(ctl.updateStatus).toEqual({ status: "up-to-date", currentVersion: "0.1.0-alpha.30" });
    await act(async () => void vi.advanceTimersByTime(3 * UPDATE_CHECK_INTERVAL_MS));
    expect(fw.checkForUpdates).toHaveBeenCalledTimes(2);
  });
});

describe("check schedule", () => {
  it("waits for the version, checks at once and every 30 minutes, and stops with the page", async () => {
    fw.checkForUpdates.mockResolvedValue(null);
    const updater = createUpdater();
    const { rerender, unmount } = render(<Harness version={null} updater={updater} />);
    await flush();
    expect(fw.checkForUpdates).not.toHaveBeenCalled();
    rerender(<Harness version="0.1.0-alpha.30" updater={updater} />);
    await flush();
    expect(fw.checkForUpdates).toHaveBeenCalledTimes(1);
    await act(async () => void vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS - 1));
    expect(fw.checkForUpdates).toHaveBeenCalledTimes(1);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(fw.checkForUpdates).toHaveBeenCalledTimes(2);
    unmount();
    await act(async () => void vi.advanceTimersByTime(2 * UPDATE_CHECK_INTERVAL_MS));
    expect(fw.checkForUpdates).toHaveBeenCalledTimes(2);
  });

  it("installs a mandatory update without asking; a failure keeps the status", async () => {
    const update = fakeUpdate({ rawJson: { mandatory: true } });
    fw.checkForUpdates.mockResolvedValue(update);
    render(<Harness version="0.1.0-alpha.30" updater={createUpdater()} />);
    await flush();
    expect(update.downloadAndInstall).toHaveBeenCalledOnce();
    expect(fw.relaunch).toHaveBeenCalledOnce();
    expect(ctl.availableUpdate).toEqual({ version: "0.1.0-alpha.31", notes: "Notes" });

    vi.mocked(update.downloadAndInstall).mockRejectedValue("no space");
    await act(async () => void vi.advanceTimersByTime(UPDATE_CHECK_INTERVAL_MS));
    await flush();
    expect(update.downloadAndInstall).toHaveBeenCalledTimes(2);
    expect(ctl.updateStatus?.status).toBe("available");
  });

  it("an optional update is only offered", async () => {
    const update = fakeUpdate({ rawJson: { mandatory: "true" } });
    fw.checkForUpdates.mockResolvedValue(update);
    render(<Harness version="0.1.0-alpha.30" updater={createUpdater()} />);
    await flush();
    expect(update.downloadAndInstall).not.toHaveBeenCalled();
    expect(ctl.updateStatus).toMatchObject({ status: "available", mandatory: false });
  });
});

describe("Settings actions", () => {
  it("a failing install with no status yet gives an error with an unknown current version", async () => {
    fw.checkForUpdates.mockResolvedValue(fakeUpdate({ downloadAndInstall: vi.fn(async () => { throw new Error("boom"); }) }));
    render(<Harness version={null} updater={createUpdater()} />);
    let done!: Promise<void>;
    act(() => {
      done = ctl.onInstallUpdate();
    });
    expect(ctl.updateBusy).toBe(true);
    await act(async () => done);
    expect(ctl.updateBusy).toBe(false);
    expect(ctl.updateStatus).toEqual({ status: "error", currentVersion: "?", message: "boom" });
  });

  it("a check keeps its status", async () => {
    fw.checkForUpdates.mockRejectedValue("Failed to fetch");
    render(<Harness version={null} updater={createUpdater()} />);
    await act(async () => ctl.onCheckUpdates());
    expect(ctl.updateStatus?.status).toBe("unavailable");
    expect(ctl.updateBusy).toBe(false);
  });
});
