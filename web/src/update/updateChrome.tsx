// The update flow and the notification centre as the main window shows
// them: one update controller and one notification controller, and the
// splash, bell and banner drawn from them with the page's messages.
import type { ComponentType } from "preact";
import { useMemo, useRef } from "preact/hooks";

import { AnnouncementBanner } from "../notifications/AnnouncementBanner";
import { NotificationBell, type ChangelogModalProps } from "../notifications/NotificationBell";
import { notificationController, type NotificationController } from "../notifications/notificationController";
import { InstallSplash } from "./InstallSplash";
import { updateController, type UpdateController } from "./updateController";

export interface UpdateChromeInput {
  version: string | null;
  language: string;
  // Message lookup in the page language.
  tt: (key: never) => string;
}

export interface UpdateChromeParts {
  controls: Pick<UpdateController, "updateBusy" | "updateStatus" | "onCheckUpdates" | "onInstallUpdate">;
  Splash: ComponentType | null;
  Bell: ComponentType | null;
  Banner: ComponentType | null;
}

interface Latest {
  updates: UpdateController;
  notes: NotificationController;
  version: string | null;
  t: (key: string) => string;
}

// The returned components keep their identity across renders (so the bell's
// own state survives) and read the latest values when drawn.
export function makeUpdateChrome(Changelog?: ComponentType<ChangelogModalProps>) {
  return function useUpdateChrome(input: UpdateChromeInput): UpdateChromeParts {
    const t = input.tt as unknown as (key: string) => string;
    const updates = updateController(input.version);
    const notes = notificationController(input.version, input.language, updates.availableUpdate, {
      updateAvailableTitle: t("updateAvailableTitle"),
      updateAvailableBody: t("updateAvailableBody"),
    });
    const latest = useRef<Latest>({ updates, notes, version: input.version, t });
    latest.current = { updates, notes, version: input.version, t };

    const parts = useMemo(() => {
      const Splash = () => {
        const { updates: u, t: tt } = latest.current;
        const b = u.bootInstall;
        if (!b) return null;
        return (
          <InstallSplash
            version={b.version}
            phase={b.phase}
            percent={b.pct}
            errorMessage={b.errorMessage}
            labels={{
              installSplashTitle: tt("installSplashTitle"),
              installSplashPreparing: tt("installSplashPreparing"),
              installSplashDownloading: tt("installSplashDownloading"),
              installSplashInstalling: tt("installSplashInstalling"),
              installSplashError: tt("installSplashError"),
              dismiss: tt("dismiss"),
            }}
            onDismiss={u.dismissBootInstallError}
          />
        );
      };
      const Bell = () => {
        const { updates: u, notes: n, version, t: tt } = latest.current;
        return (
          <NotificationBell
            inbox={n.notificationInbox}
            installedVersion={version}
            labels={{
              notifications: tt("notifications"),
              markAllRead: tt("markAllRead"),
              clearAllNotifications: tt("clearAllNotifications"),
              markAsRead: tt("markAsRead"),
              clearNotification: tt("clearNotification"),
              noNotifications: tt("noNotifications"),
              announcementOpen: tt("announcementOpen"),
              dismiss: tt("dismiss"),
              changelogTitle: tt("changelogTitle"),
            }}
            updateLabels={{
              installUpdate: tt("installUpdate"),
              updateDownloading: tt("updateDownloading"),
              updateInstallConfirmTitle: tt("updateInstallConfirmTitle"),
              updateInstallConfirmBody: tt("updateInstallConfirmBody"),
              updateRestartNow: tt("updateRestartNow"),
              updateInstallNextLaunch: tt("updateInstallNextLaunch"),
              updateScheduledNextLaunch: tt("updateScheduledNextLaunch"),
              updateInstalledLabel: tt("updateInstalledLabel"),
              changelog: tt("changelog"),
            }}
            isInstalledUpdate={n.isInstalledUpdate}
            onMarkRead={n.onMarkNotificationRead}
            onMarkAllRead={n.onMarkAllNotificationsRead}
            onClear={n.onClearNotification}
            onClearAll={n.onClearAllNotifications}
            downloadAvailableUpdate={u.downloadAvailableUpdate}
            installDownloadedUpdateNow={u.installDownloadedUpdateNow}
            scheduleInstallOnNextLaunch={u.scheduleInstallOnNextLaunch}
            Changelog={Changelog}
          />
        );
      };
      const Banner = () => {
        const { notes: n, t: tt } = latest.current;
        const first = n.announcementQueue[0];
        if (!first) return null;
        return (
          <AnnouncementBanner
            item={first}
            labels={{ dismiss: tt("dismiss"), announcementOpen: tt("announcementOpen") }}
            onDismiss={n.onDismissAnnouncement}
          />
        );
      };
      return { Splash, Bell, Banner };
    }, []);

    return {
      controls: {
        updateBusy: updates.updateBusy,
        updateStatus: updates.updateStatus,
        onCheckUpdates: updates.onCheckUpdates,
        onInstallUpdate: updates.onInstallUpdate,
      },
      Splash: updates.bootInstall ? parts.Splash : null,
      Bell: parts.Bell,
      Banner: notes.announcementQueue.length > 0 ? parts.Banner : null,
    };
  };
}
