// What the user has read and cleared, and the banner queue and panel inbox
// derived from the announcements.
import { storageGet, storageSet } from "../storage";
import type { Announcement, Pair, Severity } from "./announcements";
import { compareVersions, findVersion } from "./versions";

export const NOTIFICATIONS_KEY = "orvanite.notifications";
export const MAX_DISMISSED = 200;
export const MAX_CLEARED = 400;
export const SEED_COUNT = 5;

export interface NotificationState {
  dismissedIds: string[];
  clearedIds: string[];
  seedCutoffPublishedAt: string | null;
  lastSeenVersion: string | null;
}

export interface NotificationItem {
  id: string;
  type: string;
  severity: Severity;
  title: string;
  body: string;
  url: string | null;
  synthetic: boolean;
  read: boolean;
  publishedAt: string;
}

export interface AvailableUpdate {
  version: string;
  notes: string;
}

export interface UpdateTexts {
  updateAvailableTitle: string;
  updateAvailableBody: string;
}

export function emptyState(): NotificationState {
  return { dismissedIds: [], clearedIds: [], seedCutoffPublishedAt: null, lastSeenVersion: null };
}

export function readState(): NotificationState {
  const text = storageGet(NOTIFICATIONS_KEY);
  if (text === null) return emptyState();
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return emptyState();
  }
  if (typeof v !== "object" || v === null || Array.isArray(v)) return emptyState();
  const r = v as Record<string, unknown>;
  const list = (x: unknown) => (Array.isArray(x) ? x.filter((e): e is string => typeof e === "string") : []);
  const str = (x: unknown) => (typeof x === "string" ? x : null);
  return {
    dismissedIds: list(r.dismissedIds),
    clearedIds: list(r.clearedIds),
    seedCutoffPublishedAt: str(r.seedCutoffPublishedAt),
    lastSeenVersion: str(r.lastSeenVersion),
  };
}

export function writeState(state: NotificationState): void {
  storageSet(NOTIFICATIONS_KEY, JSON.stringify(state));
}

const byPublishedDesc = (a: { publishedAt: string }, b: { publishedAt: string }) =>
  a.publishedAt < b.publishedAt ? 1 : a.publishedAt > b.publishedAt ? -1 : 0;

// The fifth-newest publication time (or the oldest when fewer), or null.
export function seedCutoff(list: Announcement[]): string | null {
  const dated = list.filter((a) => typeof a.publishedAt === "string" && a.publishedAt !== "").sort(byPublishedDesc);
  if (dated.length === 0) return null;
  return dated[Math.min(SEED_COUNT, dated.length) - 1].publishedAt;
}

export function isExpired(a: Announcement, now: Date): boolean {
  if (!a.expiresAt) return false;
  const t = Date.parse(a.expiresAt);
  return !Number.isNaN(t) && t <= now.getTime();
}

function beforeCutoff(a: Announcement, state: NotificationState): boolean {
  return state.seedCutoffPublishedAt !== null && a.publishedAt < state.seedCutoffPublishedAt;
}

function outsideRange(a: Announcement, installed: string | null): boolean {
  if (installed === null) return false;
  if (a.minVersion && compareVersions(installed, a.minVersion) < 0) return true;
  if (a.maxVersion && compareVersions(installed, a.maxVersion) > 0) return true;
  return false;
}

export function inLanguage(pair: Pair, language: string): string {
  const [first, second] = language === "tr" ? [pair.tr, pair.en] : [pair.en, pair.tr];
  return (first || second).trim();
}

function toItem(a: Announcement, language: string, read: boolean): NotificationItem {
  return {
    id: a.id,
    type: a.type,
    severity: a.severity,
    title: inLanguage(a.title, language),
    body: inLanguage(a.body, language),
    url: a.url,
    synthetic: false,
    read,
    publishedAt: a.publishedAt,
  };
}

function shown(a: Announcement, state: NotificationState, installed: string | null, now: Date): boolean {
  return (
    !state.clearedIds.includes(a.id) && !beforeCutoff(a, state) && !isExpired(a, now) && !outsideRange(a, installed)
  );
}

export function buildQueue(
  list: Announcement[],
  state: NotificationState,
  installed: string | null,
  language: string,
  now: Date,
): NotificationItem[] {
  return list
    .filter(
      (a) =>
        shown(a, state, installed, now) &&
        !state.dismissedIds.includes(a.id) &&
        (a.severity === "warning" || a.severity === "critical"),
    )
    .map((a) => toItem(a, language, false))
    .filter((item) => item.title !== "");
}

export function buildInbox(
  list: Announcement[],
  state: NotificationState,
  installed: string | null,
  language: string,
  now: Date,
): NotificationItem[] {
  return list
    .filter((a) => shown(a, state, installed, now))
    .map((a) => toItem(a, language, state.dismissedIds.includes(a.id)))
    .sort((a, b) => (a.read !== b.read ? (a.read ? 1 : -1) : byPublishedDesc(a, b)));
}

export function isUpdateItem(item: NotificationItem): boolean {
  return item.type === "update" || item.type === "app-update" || item.id.startsWith("app-update:");
}

// The inbox as the panel shows it, with the available update in it.
export function panelInbox(
  inbox: NotificationItem[],
  installed: string | null,
  update: AvailableUpdate | null,
  texts: UpdateTexts,
  now: Date,
): NotificationItem[] {
  const state = readState();
  let items = inbox.filter(
    (i) =>
      i.type !== "app-update" &&
      !i.id.startsWith("app-update:") &&
      !i.id.startsWith("update-completed:") &&
      !state.clearedIds.includes(i.id),
  );
  if (update && (installed === null || compareVersions(update.version, installed) > 0)) {
    const v = update.version;
    const notes = update.notes.trim();
    const match = items.findIndex((i) => i.type === "update" && (i.title.includes(v) || i.body.includes(v) || i.id.includes(v)));
    if (match >= 0) {
      if (notes) items = items.map((i, k) => (k === match ? { ...i, body: notes } : i));
    } else if (!state.clearedIds.includes(`app-update:${v}`)) {
      const id = `app-update:${v}`;
      items = [
        {
          id,
          type: "app-update",
          severity: "info",
          title: texts.updateAvailableTitle.replace("{version}", v),
          body: notes || texts.updateAvailableBody,
          url: null,
          synthetic: true,
          read: state.dismissedIds.includes(id),
          publishedAt: now.toISOString(),
        },
        ...items,
      ];
    }
  }
  return items.sort((a, b) => {
    const ua = isUpdateItem(a);
    const ub = isUpdateItem(b);
    if (ua !== ub) return ua ? -1 : 1;
    if (a.read !== b.read) return a.read ? 1 : -1;
    return byPublishedDesc(a, b);
  });
}

export function isInstalledUpdate(item: NotificationItem, installed: string | null): boolean {
  if (installed === null) return false;
  if (item.type !== "update" && item.type !== "app-update") return false;
  const v = findVersion(`${item.title} ${item.body} ${item.id}`);
  return v !== null && compareVersions(installed, v) >= 0;
}

export function markRead(state: NotificationState, ids: string[], installed: string): NotificationState {
  const dismissed = [...state.dismissedIds];
  for (const id of ids) if (!dismissed.includes(id)) dismissed.push(id);
  return { ...state, dismissedIds: dismissed.slice(-MAX_DISMISSED), lastSeenVersion: installed };
}

export function clearIds(state: NotificationState, ids: string[], installed: string): NotificationState {
  const cleared = [...state.clearedIds];
  for (const id of ids) if (!cleared.includes(id)) cleared.push(id);
  return {
    ...state,
    clearedIds: cleared.slice(-MAX_CLEARED),
    dismissedIds: state.dismissedIds.filter((id) => !ids.includes(id)),
    lastSeenVersion: installed,
  };
}
