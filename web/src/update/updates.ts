// The update operations over the framework's updater: checks, the one held
// download, installs now or at the next launch, and the start-up install.
import { checkForUpdates, getVersion, relaunch, type DownloadEvent, type Update } from "../framework";
import { errorMessage, storageGet, storageRemove, storageSet } from "../storage";

export const PENDING_UPDATE_NOTES_KEY = "orvanite.pendingUpdateNotes";
export const PENDING_AUTO_INSTALL_KEY = "orvanite.pendingAutoInstall";

export const UPDATER_UNAVAILABLE_MESSAGE =
  "The updater is not ready yet: the release manifest still has to be published to the announcement service's storage, and the public key set in the application configuration.";
export const NO_UPDATE_AVAILABLE = "No update available";
export const NO_DOWNLOADED_UPDATE = "No downloaded update — download first";

export type UpdateStatus =
  | { status: "available"; currentVersion: string; version: string; notes: string; mandatory: boolean }
  | { status: "up-to-date"; currentVersion: string }
  | { status: "unavailable"; currentVersion: string; message: string }
  | { status: "error"; currentVersion: string; message: string };

export interface PendingRecord {
  version: string;
  notes: string;
}

export type ProgressReport = (percent: number) => void;

export type StartupResult =
  | { result: "idle" }
  // `installed` is false when nothing was on offer, so no restart follows.
  | { result: "started"; installed: boolean }
  | { result: "failed"; message: string };

export function readPendingRecord(key: string): PendingRecord | null {
  const text = storageGet(key);
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null) return null;
  const { version, notes } = value as { version?: unknown; notes?: unknown };
  if (typeof version !== "string" || version === "") return null;
  return { version, notes: typeof notes === "string" ? notes : "" };
}

export function writePendingRecord(key: string, record: PendingRecord): void {
  storageSet(key, JSON.stringify({ version: record.version, notes: record.notes }));
}

export function isUpdaterUnavailable(message: string): boolean {
  const m = message.toLowerCase();
  return [
    "pubkey",
    "endpoint",
    "replace_with",
    "release json",
    "valid release",
    "404",
    "failed to fetch",
    "network",
    "could not fetch",
  ].some((needle) => m.includes(needle));
}

// Turns download events into percent reports.
export function downloadProgress(report?: ProgressReport): ((event: DownloadEvent) => void) | undefined {
  if (!report) return undefined;
  let total = 0;
  let received = 0;
  return (event) => {
    switch (event.event) {
      case "Started":
        total = event.data.contentLength ?? 0;
        received = 0;
        report(0);
        break;
      case "Progress":
        received += event.data.chunkLength;
        report(total > 0 ? Math.min(100, (received / total) * 100) : 0);
        break;
      case "Finished":
        report(100);
        break;
    }
  };
}

function isMandatory(rawJson: unknown): boolean {
  return (
    typeof rawJson === "object" &&
    rawJson !== null &&
    !Array.isArray(rawJson) &&
    (rawJson as { mandatory?: unknown }).mandatory === true
  );
}

async function closeQuietly(update: Update | null): Promise<void> {
  if (!update) return;
  try {
    await update.close();
  } catch {
    // ignored
  }
}

// One page's update state: the held download and the start-up install mark.
export function createUpdater() {
  let held: Update | null = null;
  let startupBegun = false;

  async function dropHeld(): Promise<void> {
    const previous = held;
    held = null;
    await closeQuietly(previous);
  }

  async function checkForUpdate(): Promise<UpdateStatus> {
    const currentVersion = await getVersion();
    try {
      const update = await checkForUpdates();
      if (!update) return { status: "up-to-date", currentVersion };
      const status: UpdateStatus = {
        status: "available",
        currentVersion,
        version: update.version,
        notes: (update.body ?? "").trim(),
        mandatory: isMandatory(update.rawJson),
      };
      // Only downloads are held; a check's handle is freed at once.
      void closeQuietly(update);
      return status;
    } catch (e) {
      const message = errorMessage(e);
      if (isUpdaterUnavailable(message))
        return { status: "unavailable", currentVersion, message: UPDATER_UNAVAILABLE_MESSAGE };
      return { status: "error", currentVersion, message };
    }
  }

  async function downloadAvailableUpdate(report?: ProgressReport): Promise<PendingRecord> {
    await dropHeld();
    const update = await checkForUpdates();
    if (!update) throw new Error(NO_UPDATE_AVAILABLE);
    held = update;
    await update.download(downloadProgress(report));
    return { version: update.version, notes: (update.body ?? "").trim() };
  }

  async function installDownloadedUpdateNow(): Promise<void> {
    const update = held;
    if (!update) throw new Error(NO_DOWNLOADED_UPDATE);
    writePendingRecord(PENDING_UPDATE_NOTES_KEY, { version: update.version, notes: (update.body ?? "").trim() });
    storageRemove(PENDING_AUTO_INSTALL_KEY);
    await update.install();
    held = null;
    await relaunch();
  }

  async function scheduleInstallOnNextLaunch(version: string, notes: string): Promise<void> {
    writePendingRecord(PENDING_AUTO_INSTALL_KEY, { version, notes });
    await dropHeld();
  }

  // True when an update was installed (the restart has been asked for).
  async function downloadAndInstallNow(report?: ProgressReport): Promise<boolean> {
    await dropHeld();
    const update = await checkForUpdates();
    if (!update) return false;
    await update.downloadAndInstall(report ? downloadProgress(report) : undefined);
    writePendingRecord(PENDING_UPDATE_NOTES_KEY, { version: update.version, notes: (update.body ?? "").trim() });
    storageRemove(PENDING_AUTO_INSTALL_KEY);
    await relaunch();
    return true;
  }

  async function runStartupInstall(report: ProgressReport): Promise<StartupResult> {
    const record = readPendingRecord(PENDING_AUTO_INSTALL_KEY);
    if (!record) return { result: "idle" };
    if (startupBegun) return { result: "started", installed: true };
    try {
      const installed = await getVersion();
      if (installed === record.version) {
        storageRemove(PENDING_AUTO_INSTALL_KEY);
        return { result: "idle" };
      }
      startupBegun = true;
      report(0);
      const done = await downloadAndInstallNow(report);
      report(100);
      return { result: "started", installed: done };
    } catch (e) {
      startupBegun = false;
      return { result: "failed", message: errorMessage(e) };
    }
  }

  return {
    checkForUpdate,
    downloadAvailableUpdate,
    installDownloadedUpdateNow,
    scheduleInstallOnNextLaunch,
    downloadAndInstallNow,
    runStartupInstall,
  };
}

export type Updater = ReturnType<typeof createUpdater>;

// The page's own: one held update and one start-up install per page.
export const pageUpdater: Updater = createUpdater();
