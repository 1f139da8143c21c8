// The main window's update state: the start-up install behind the splash,
// the 30-minute check schedule, and the actions of Settings and the bell.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";

import { errorMessage, storageRemove } from "../storage";
import {
  pageUpdater,
  PENDING_AUTO_INSTALL_KEY,
  readPendingRecord,
  type PendingRecord,
  type ProgressReport,
  type Updater,
  type UpdateStatus,
} from "./updates";

export const UPDATE_CHECK_INTERVAL_MS = 1_800_000;

export type BootInstallPhase = "preparing" | "downloading" | "installing" | "error";

export interface BootInstall {
  version: string;
  notes: string;
  pct: number | null;
  phase: BootInstallPhase;
  errorMessage: string | null;
}

export interface UpdateController {
  bootInstall: BootInstall | null;
  dismissBootInstallError: () => void;
  updateStatus: UpdateStatus | null;
  updateBusy: boolean;
  availableUpdate: PendingRecord | null;
  onCheckUpdates: () => Promise<void>;
  onInstallUpdate: () => Promise<void>;
  downloadAvailableUpdate: (report?: ProgressReport) => Promise<PendingRecord>;
  installDownloadedUpdateNow: () => Promise<void>;
  scheduleInstallOnNextLaunch: (version: string, notes: string) => Promise<void>;
}

function initialBootInstall(): BootInstall | null {
  const record = readPendingRecord(PENDING_AUTO_INSTALL_KEY);
  if (!record) return null;
  return { version: record.version, notes: record.notes, pct: null, phase: "preparing", errorMessage: null };
}

export function updateController(installedVersion: string | null, updater: Updater = pageUpdater): UpdateController {
  const [bootInstall, setBootInstall] = useState<BootInstall | null>(initialBootInstall);
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus | null>(null);
  const [updateBusy, setUpdateBusy] = useState(false);
  // Bumped when the start-up install leaves the record gone, so the schedule is decided again.
  const [scheduleEpoch, setScheduleEpoch] = useState(0);
  const alive = useRef(true);
  const startupRan = useRef(false);
  const dismissed = useRef(false);
  const statusRef = useRef<UpdateStatus | null>(null);
  statusRef.current = updateStatus;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // The start-up install, once per page, without waiting for the version.
  useEffect(() => {
    if (startupRan.current || !bootInstall) return;
    startupRan.current = true;
    const report: ProgressReport = (pct) => {
      if (!alive.current) return;
      setBootInstall((b) =>
        b && (pct < 100 ? { ...b, phase: "downloading", pct } : { ...b, phase: "installing", pct: 100 }),
      );
    };
    void updater.runStartupInstall(report).then((r) => {
      if (!alive.current) return;
      if (r.result === "failed") {
        setBootInstall((b) => b && { ...b, phase: "error", errorMessage: r.message });
      } else if (r.result === "started" && r.installed) {
        setBootInstall((b) => b && { ...b, phase: "installing", pct: 100 });
      } else {
        // Nothing to install (already installed, or nothing on offer): the
        // record is dropped so later launches start normally.
        if (r.result === "started") storageRemove(PENDING_AUTO_INSTALL_KEY);
        setBootInstall(null);
        setScheduleEpoch((n) => n + 1);
      }
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The check schedule.
  useEffect(() => {
    if (!installedVersion || dismissed.current || readPendingRecord(PENDING_AUTO_INSTALL_KEY)) return;
    let running = true;
    const tick = async () => {
      try {
        const status = await updater.checkForUpdate();
        if (!running || !alive.current) return;
        setUpdateStatus(status);
        if (status.status === "available" && status.mandatory) await updater.downloadAndInstallNow();
      } catch {
        // a failed scheduled run keeps the last status
      }
    };
    void tick();
    const timer = setInterval(() => void tick(), UPDATE_CHECK_INTERVAL_MS);
    return () => {
      running = false;
      clearInterval(timer);
    };
  }, [installedVersion, scheduleEpoch, updater]);

  const dismissBootInstallError = useCallback(() => {
    dismissed.current = true;
    storageRemove(PENDING_AUTO_INSTALL_KEY);
    setBootInstall(null);
    updater.checkForUpdate().then(
      (status) => {
        if (alive.current) setUpdateStatus(status);
      },
      () => {},
    );
  }, [updater]);

  // Runs one update operation with the busy flag; a failure becomes the status.
  const runBusy = useCallback(
    async (operation: () => Promise<unknown>) => {
      setUpdateBusy(true);
      try {
        await operation();
      } catch (e) {
        if (alive.current)
          setUpdateStatus({
            status: "error",
            currentVersion: statusRef.current?.currentVersion ?? "?",
            message: errorMessage(e),
          });
      } finally {
        if (alive.current) setUpdateBusy(false);
      }
    },
    [],
  );

  const onCheckUpdates = useCallback(
    () =>
      runBusy(async () => {
        const status = await updater.checkForUpdate();
        if (alive.current) setUpdateStatus(status);
      }),
    [updater, runBusy],
  );

  const onInstallUpdate = useCallback(() => runBusy(() => updater.downloadAndInstallNow()), [updater, runBusy]);

  const offered = updateStatus?.status === "available" ? updateStatus : null;
  const availableUpdate = useMemo(
    () => (offered ? { version: offered.version, notes: offered.notes } : null),
    [offered?.version, offered?.notes],
  );

  return {
    bootInstall,
    dismissBootInstallError,
    updateStatus,
    updateBusy,
    availableUpdate,
    onCheckUpdates,
    onInstallUpdate,
    downloadAvailableUpdate: updater.downloadAvailableUpdate,
    installDownloadedUpdateNow: updater.installDownloadedUpdateNow,
    scheduleInstallOnNextLaunch: updater.scheduleInstallOnNextLaunch,
  };
}
