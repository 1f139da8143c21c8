// The main window's announcements: fetched once the installed version is
// known, kept current by the realtime channel, filtered into the banner
// queue and the panel inbox.
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";

import { storageRemove } from "../storage";
import { PENDING_UPDATE_NOTES_KEY, readPendingRecord } from "../update/updates";
import { fetchAnnouncements, subscribeAnnouncements, type Announcement } from "./announcements";
import {
  buildInbox,
  buildQueue,
  clearIds,
  isInstalledUpdate as itemIsInstalledUpdate,
  markRead,
  panelInbox,
  readState,
  seedCutoff,
  writeState,
  type AvailableUpdate,
  type NotificationItem,
  type NotificationState,
  type UpdateTexts,
} from "./inbox";

export interface NotificationController {
  announcementQueue: NotificationItem[];
  notificationInbox: NotificationItem[];
  onDismissAnnouncement: (id: string) => void;
  onMarkNotificationRead: (id: string) => void;
  onMarkAllNotificationsRead: () => void;
  onClearAllNotifications: () => void;
  onClearNotification: (id: string) => void;
  isInstalledUpdate: (item: NotificationItem) => boolean;
}

function seeded(state: NotificationState, list: Announcement[]): NotificationState {
  if (state.seedCutoffPublishedAt !== null) return state;
  const cutoff = seedCutoff(list);
  return cutoff === null ? state : { ...state, seedCutoffPublishedAt: cutoff };
}

// One refresh: the seed cutoff and the version bookkeeping, stored.
function refreshState(list: Announcement[], installed: string | null): NotificationState {
  const before = readState();
  let state = seeded(before, list);
  if (installed !== null) {
    if (readPendingRecord(PENDING_UPDATE_NOTES_KEY)?.version === installed) storageRemove(PENDING_UPDATE_NOTES_KEY);
    if (state.lastSeenVersion !== installed)
      state = {
        ...state,
        lastSeenVersion: installed,
        dismissedIds: state.dismissedIds.filter((id) => !id.startsWith("update-completed:")),
      };
  }
  if (state !== before) writeState(state);
  return state;
}

export function notificationController(
  installedVersion: string | null,
  language: string,
  availableUpdate: AvailableUpdate | null,
  texts: UpdateTexts,
): NotificationController {
  const [list, setList] = useState<Announcement[]>([]);
  // Bumped after every action so the lists are built again from storage.
  const [revision, setRevision] = useState(0);
  const fetched = useRef(false);

  useEffect(() => {
    if (installedVersion === null || fetched.current) return;
    fetched.current = true;
    let alive = true;
    let unsubscribe = () => {};
    void fetchAnnouncements().then((result) => {
      if (!alive) return;
      writeState(seeded(readState(), result));
      setList(result);
      unsubscribe = subscribeAnnouncements((a) => {
        if (alive) setList((l) => (l.some((x) => x.id === a.id) ? l : [a, ...l]));
      });
    });
    return () => {
      alive = false;
      unsubscribe();
    };
  }, [installedVersion]);

  const { queue, inbox } = useMemo(() => {
    const now = new Date();
    const state = refreshState(list, installedVersion);
    const inbox = buildInbox(list, state, installedVersion, language, now);
    return { queue: buildQueue(list, state, installedVersion, language, now), inbox };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list, language, installedVersion, revision]);

  const notificationInbox = useMemo(
    () => panelInbox(inbox, installedVersion, availableUpdate, texts, new Date()),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [inbox, installedVersion, availableUpdate?.version, availableUpdate?.notes, texts.updateAvailableTitle, texts.updateAvailableBody, language, revision],
  );

  const act = useCallback(
    (change: (s: NotificationState, installed: string) => NotificationState) => {
      if (installedVersion === null) return;
      writeState(change(readState(), installedVersion));
      setRevision((r) => r + 1);
    },
    [installedVersion],
  );

  const shownIds = notificationInbox.map((i) => i.id);
  return {
    announcementQueue: queue,
    notificationInbox,
    onDismissAnnouncement: (id) => act((s, v) => markRead(s, [id], v)),
    onMarkNotificationRead: (id) => act((s, v) => markRead(s, [id], v)),
    onMarkAllNotificationsRead: () => act((s, v) => markRead(s, shownIds, v)),
    onClearAllNotifications: () => act((s, v) => clearIds(s, shownIds, v)),
    onClearNotification: (id) => act((s, v) => clearIds(s, [id], v)),
    isInstalledUpdate: (item) => itemIsInstalledUpdate(item, installedVersion),
  };
}
