import "./notifications.css";

import type { ComponentType } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

import { errorMessage } from "../storage";
import type { PendingRecord, ProgressReport } from "../update/updates";
import { isUpdateItem, type NotificationItem } from "./inbox";
import { findVersion } from "./versions";

export interface NotificationBellLabels {
  notifications: string;
  markAllRead: string;
  clearAllNotifications: string;
  markAsRead: string;
  clearNotification: string;
  noNotifications: string;
  announcementOpen: string;
  dismiss: string;
  changelogTitle: string;
}

export interface NotificationBellUpdateLabels {
  installUpdate: string;
  updateDownloading: string;
  updateInstallConfirmTitle: string;
  updateInstallConfirmBody: string;
  updateRestartNow: string;
  updateInstallNextLaunch: string;
  updateScheduledNextLaunch: string;
  updateInstalledLabel: string;
  changelog: string;
}

export interface ChangelogModalProps {
  open: boolean;
  title: string;
  closeLabel: string;
  onClose: () => void;
  version?: string | null;
}

export interface NotificationBellProps {
  inbox: NotificationItem[];
  installedVersion: string | null;
  labels: NotificationBellLabels;
  updateLabels: NotificationBellUpdateLabels;
  isInstalledUpdate: (item: NotificationItem) => boolean;
  onMarkRead: (id: string) => void;
  onMarkAllRead: () => void;
  onClear: (id: string) => void;
  onClearAll: () => void;
  downloadAvailableUpdate: (report?: ProgressReport) => Promise<PendingRecord>;
  installDownloadedUpdateNow: () => Promise<void>;
  scheduleInstallOnNextLaunch: (version: string, notes: string) => Promise<void>;
  // The changelog dialog the update items open.
  Changelog?: ComponentType<ChangelogModalProps>;
}

export function openExternal(url: string): void {
  window.open(url, "_blank", "noopener,noreferrer");
}

export function badgeText(unread: number): string | null {
  if (unread <= 0) return null;
  return unread > 9 ? "9+" : String(unread);
}

function BellGlyph() {
  return (
    <svg class="notif-bell-glyph" width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor"
      stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <path d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9" />
      <path d="M10.3 21a1.94 1.94 0 0 0 3.4 0" />
    </svg>
  );
}

export function NotificationBell(props: NotificationBellProps) {
  const { inbox, installedVersion, labels, updateLabels: u } = props;
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState<number | null>(null);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [ready, setReady] = useState<{ id: string; version: string; notes: string } | null>(null);
  const [scheduled, setScheduled] = useState<string | null>(null);
  const [error, setError] = useState<{ id: string; message: string } | null>(null);
  const [changelog, setChangelog] = useState<{ version: string | null } | null>(null);
  const root = useRef<HTMLDivElement>(null);

  const unread = inbox.filter((i) => !i.read).length;
  const pinned = busy || ready !== null || changelog !== null;
  // Read when the event comes, not when the listeners were last set up: the
  // changelog is drawn outside the bell, and a press on it right after it
  // opened must not close the panel.
  const pinnedNow = useRef(pinned);
  pinnedNow.current = pinned;

  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => {
      if (pinnedNow.current || !root.current || root.current.contains(e.target as Node)) return;
      setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !pinnedNow.current) setOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onDown);
      document.removeEventListener("keydown", onKey);
    };
  }, [open]);

  const install = async (item: NotificationItem) => {
    if (busy) return;
    setError(null);
    setBusy(true);
    setProgress(0);
    setActiveId(item.id);
    if (!item.read) props.onMarkRead(item.id);
    try {
      const got = await props.downloadAvailableUpdate((p) => setProgress(p));
      setReady({ id: item.id, version: got.version, notes: got.notes });
    } catch (e) {
      setError({ id: item.id, message: errorMessage(e) });
      setProgress(null);
    } finally {
      setBusy(false);
      setActiveId(null);
    }
  };

  const restartNow = async (item: NotificationItem) => {
    setBusy(true);
    try {
      await props.installDownloadedUpdateNow();
    } catch (e) {
      setError({ id: item.id, message: errorMessage(e) });
      setBusy(false);
    }
  };

  const nextLaunch = async () => {
    if (!ready) return;
    await props.scheduleInstallOnNextLaunch(ready.version, ready.notes);
    setScheduled(ready.version);
    setReady(null);
    setProgress(null);
  };

  const openChangelog = (item: NotificationItem) => {
    const version = findVersion(`${item.title} ${item.body} ${item.id}`) ?? installedVersion;
    setChangelog({ version });
  };

  const updateActions = (item: NotificationItem) => {
    const changelogButton = (
      <button type="button" class="btn btn-small notif-btn notif-changelog" onClick={() => openChangelog(item)}>
        {u.changelog}
      </button>
    );
    if (props.isInstalledUpdate(item))
      return (
        <div class="notif-update">
          <span class="notif-update-label">{u.updateInstalledLabel}</span>
          {changelogButton}
        </div>
      );
    if (scheduled && (item.id.includes(scheduled) || item.title.includes(scheduled) || item.body.includes(scheduled)))
      return (
        <div class="notif-update">
          <span class="notif-update-label">{u.updateScheduledNextLaunch}</span>
        </div>
      );
    if (ready && ready.id === item.id)
      return (
        <div class="notif-update notif-update-ready">
          <div class="notif-update-title">{u.updateInstallConfirmTitle}</div>
          <div class="notif-update-body">{u.updateInstallConfirmBody.replace("{version}", ready.version)}</div>
          <div class="notif-update-buttons">
            <button type="button" class="btn btn-small btn-primary notif-btn" disabled={busy} onClick={() => void restartNow(item)}>
              {u.updateRestartNow}
            </button>
            <button type="button" class="btn btn-small notif-btn" disabled={busy} onClick={() => void nextLaunch()}>
              {u.updateInstallNextLaunch}
            </button>
            {changelogButton}
          </div>
        </div>
      );
    const downloading = busy && activeId === item.id;
    return (
      <div class="notif-update">
        <div class="notif-update-buttons">
          <button type="button" class="btn btn-small btn-primary notif-btn" disabled={busy} onClick={() => void install(item)}>
            {downloading ? u.updateDownloading : u.installUpdate}
          </button>
          {changelogButton}
        </div>
        {downloading && (
          <div class="notif-progress">
            <div class="notif-progress-bar" style={{ width: `${progress ?? 0}%` }} />
          </div>
        )}
      </div>
    );
  };

  const onItemClick = (item: NotificationItem) => {
    if (isUpdateItem(item)) return;
    if (!item.read) props.onMarkRead(item.id);
    if (item.url) openExternal(item.url);
  };

  const badge = badgeText(unread);
  const Changelog = props.Changelog;
  return (
    // The bell sits in the title bar's drag region; its panel keeps its clicks.
    <div class="notif-root" ref={root} data-no-drag="">
      <button
        type="button"
        class={`notif-bell${open ? " is-open" : ""}`}
        aria-label={labels.notifications}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <BellGlyph />
        {badge && <span class="notif-badge">{badge}</span>}
      </button>
      {open && (
        <div class="notif-panel" role="dialog" aria-label={labels.notifications}>
          <div class="notif-head">
            <span class="notif-head-title">{labels.notifications}</span>
            {unread > 0 && (
              <button type="button" class="btn btn-small notif-btn notif-mark-all" onClick={props.onMarkAllRead}>
                {labels.markAllRead}
              </button>
            )}
            {inbox.length > 0 && (
              <button type="button" class="btn btn-small notif-btn notif-clear-all" onClick={props.onClearAll}>
                {labels.clearAllNotifications}
              </button>
            )}
          </div>
          {inbox.length === 0 ? (
            <div class="notif-empty">{labels.noNotifications}</div>
          ) : (
            <ul class="notif-list">
              {inbox.map((item) => {
                const update = isUpdateItem(item);
                const cls = [
                  "notif-item",
                  item.read ? "is-read" : "is-unread",
                  `notif-${item.severity}`,
                  update ? "notif-item-update" : "",
                ].filter(Boolean).join(" ");
                return (
                  <li key={item.id} class={cls} data-id={item.id}>
                    <div class="notif-text" onClick={() => onItemClick(item)}>
                      <div class="notif-title">{item.title}</div>
                      {item.body && <div class="notif-body">{item.body}</div>}
                      {item.url && !update && <span class="notif-link">{labels.announcementOpen}</span>}
                    </div>
                    {update && updateActions(item)}
                    {error && error.id === item.id && <div class="notif-error">{error.message}</div>}
                    <div class="notif-actions">
                      {!item.read && (
                        <button type="button" class="btn btn-small notif-btn notif-mark" onClick={() => props.onMarkRead(item.id)}>
                          {labels.markAsRead}
                        </button>
                      )}
                      <button type="button" class="btn btn-small notif-btn notif-clear" onClick={() => props.onClear(item.id)}>
                        {labels.clearNotification}
                      </button>
                    </div>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
      {Changelog && changelog && (
        <Changelog
          open
          title={labels.changelogTitle}
          closeLabel={labels.dismiss}
          onClose={() => setChangelog(null)}
          version={changelog.version}
        />
      )}
    </div>
  );
}
