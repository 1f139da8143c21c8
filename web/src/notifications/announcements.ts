// Announcements the maker publishes as documents of the announcement
// service, read over its REST interface and heard of over its realtime channel.
import { Client, Databases, Query, Realtime } from "appwrite";

export interface ServiceSettings {
  endpoint: string;
  projectId: string;
  databaseId: string;
  collectionId: string;
}

// The endpoint's host is a release setting, given to the page build; without
// it the page talks to no service.
export const SERVICE: ServiceSettings = {
  endpoint: (import.meta.env.VITE_ORVANITE_BACKEND_ENDPOINT as string | undefined) ?? "",
  projectId: "c4e0b7d21f9a3e58c6b2",
  databaseId: "orv_db",
  collectionId: "d83f2c5b90e7a1c4b6f8",
};

export type Severity = "info" | "warning" | "critical";

export interface Pair {
  en: string;
  tr: string;
}

export interface Announcement {
  id: string;
  title: Pair;
  body: Pair;
  type: string;
  severity: Severity;
  publishedAt: string;
  expiresAt: string | null;
  minVersion: string | null;
  maxVersion: string | null;
  url: string | null;
}

export function isConfigured(s: ServiceSettings = SERVICE): boolean {
  return s.endpoint.trim() !== "" && s.projectId.trim() !== "" && s.databaseId !== "" && s.collectionId !== "";
}

const missing = (v: unknown) => v === undefined || v === null;
const text = (v: unknown) => (missing(v) ? "" : String(v));
// Empty: missing, or a value that counts as false.
const textOrNull = (v: unknown) => (v ? String(v) : null);

export function announcementFromDocument(doc: Record<string, unknown>, now: Date = new Date()): Announcement | null {
  const id = text(doc.$id).trim();
  if (!id) return null;
  const e = text(doc.titleEn).trim();
  const t = missing(doc.titleTr) ? e : text(doc.titleTr).trim();
  const title = { en: e || t, tr: t || e };
  if (!title.en && !title.tr) return null;
  const bodyEn = text(doc.bodyEn).trim();
  const body = { en: bodyEn, tr: missing(doc.bodyTr) ? text(doc.bodyEn) : text(doc.bodyTr).trim() };
  const severity = doc.severity === "warning" || doc.severity === "critical" ? doc.severity : "info";
  const url = textOrNull(doc.url)?.trim() || null;
  return {
    id,
    title,
    body,
    type: textOrNull(doc.type) ?? "announcement",
    severity,
    publishedAt: textOrNull(doc.publishedAt) ?? textOrNull(doc.$createdAt) ?? now.toISOString(),
    expiresAt: textOrNull(doc.expiresAt),
    minVersion: textOrNull(doc.minVersion),
    maxVersion: textOrNull(doc.maxVersion),
    url,
  };
}

let clients: { client: Client; databases: Databases } | null = null;
function service() {
  if (!clients) {
    const client = new Client().setEndpoint(SERVICE.endpoint.trim()).setProject(SERVICE.projectId.trim());
    clients = { client, databases: new Databases(client) };
  }
  return clients;
}

function fromDocuments(documents: unknown[]): Announcement[] {
  const out: Announcement[] = [];
  for (const d of documents) {
    if (typeof d !== "object" || d === null) continue;
    const a = announcementFromDocument(d as Record<string, unknown>);
    if (a) out.push(a);
  }
  return out;
}

export async function fetchAnnouncements(): Promise<Announcement[]> {
  if (!isConfigured()) return [];
  const { databases } = service();
  const list = (queries: string[]) =>
    databases.listDocuments({ databaseId: SERVICE.databaseId, collectionId: SERVICE.collectionId, queries });
  try {
    const r = await list([Query.orderDesc("publishedAt"), Query.limit(50)]);
    return fromDocuments(r.documents);
  } catch {
    // The collection may lack an index for the ordering: sort here instead.
  }
  try {
    const r = await list([Query.limit(50)]);
    return fromDocuments(r.documents).sort((a, b) =>
      a.publishedAt < b.publishedAt ? 1 : a.publishedAt > b.publishedAt ? -1 : 0,
    );
  } catch {
    return [];
  }
}

// Pauses between tries of the live channel: doubled after every failed try,
// up to the cap; a try that has not connected by OPEN_TIMEOUT_MS has failed.
// Only a channel that stayed up for STABLE_MS starts again from the first
// pause, so a service that drops every channel at once is not hammered.
export const RETRY_FIRST_MS = 5_000;
export const RETRY_CAP_MS = 5 * 60_000;
const OPEN_TIMEOUT_MS = 30_000;
const STABLE_MS = 60_000;

function realtimeUrl(): string {
  const base = SERVICE.endpoint.trim().replace(/^http/, "ws");
  return `${base}/realtime?project=${encodeURIComponent(SERVICE.projectId.trim())}`;
}

// The SDK's own reconnection retries every few seconds for many minutes and
// writes a console line at every try, so this client keeps the connection
// itself. A bare socket first checks that the service answers; only then is
// the SDK's channel opened, and when that closes the SDK is told to stay
// down. The console hears of a failure once, when the channel goes down,
// and once more when it comes back.
export function subscribeAnnouncements(onNew: (a: Announcement) => void): () => void {
  if (!isConfigured()) return () => {};
  const channel = `databases.${SERVICE.databaseId}.collections.${SERVICE.collectionId}.documents`;
  let realtime: Realtime;
  try {
    realtime = new Realtime(service().client);
  } catch {
    return () => {};
  }
  let stopped = false;
  let failures = 0;
  let state: "starting" | "up" | "down" = "starting";
  let timer: ReturnType<typeof setTimeout> | undefined;
  let probe: WebSocket | null = null;
  let live = false;
  let upSince = 0;

  const retry = () => {
    if (stopped) return;
    if (state !== "down") {
      console.warn(
        state === "up"
          ? "Announcement channel lost; reconnecting with growing pauses"
          : "Announcement channel unreachable; retrying with growing pauses",
      );
      state = "down";
    }
    timer = setTimeout(attempt, Math.min(RETRY_CAP_MS, RETRY_FIRST_MS * 2 ** failures));
    failures++;
  };

  const onMessage = (message: { events?: string[]; payload?: unknown }) => {
    const events = message.events ?? [];
    if (!events.some((e) => e.includes(".create"))) return;
    if (typeof message.payload !== "object" || message.payload === null) return;
    const a = announcementFromDocument(message.payload as Record<string, unknown>);
    if (a) onNew(a);
  };

  const openChannel = () => {
    live = true;
    realtime.subscribe(channel, onMessage).then(
      () => {
        if (stopped || !live) return;
        upSince = Date.now();
        if (state === "down") console.info("Announcement channel connected");
        state = "up";
      },
      () => {
        // The close that follows a failed open schedules the next try.
      },
    );
  };

  // Every close of the SDK's socket, whether it never opened or dropped later.
  realtime.onClose(() => {
    if (stopped || !live) return;
    live = false;
    void realtime.disconnect().catch(() => {});
    if (state === "up" && Date.now() - upSince >= STABLE_MS) failures = 0;
    retry();
  });

  function attempt() {
    timer = undefined;
    if (stopped) return;
    let socket: WebSocket;
    try {
      socket = new WebSocket(realtimeUrl());
    } catch {
      retry();
      return;
    }
    probe = socket;
    const giveUp = setTimeout(() => socket.close(), OPEN_TIMEOUT_MS);
    socket.addEventListener("open", () => {
      clearTimeout(giveUp);
      if (probe !== socket) return;
      probe = null;
      socket.close(1000);
      openChannel();
    });
    socket.addEventListener("close", () => {
      clearTimeout(giveUp);
      if (probe !== socket) return;
      probe = null;
      retry();
    });
  }

  attempt();
  return () => {
    stopped = true;
    clearTimeout(timer);
    probe?.close();
    probe = null;
    live = false;
    realtime.disconnect().catch(() => {});
  };
}
