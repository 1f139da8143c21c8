// Announcements the maker publishes as documents of the announcement
// service, read over its REST interface and heard of over its realtime channel.
import { Client, Databases, Query } from "appwrite";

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

export function subscribeAnnouncements(onNew: (a: Announcement) => void): () => void {
  if (!isConfigured()) return () => {};
  try {
    const channel = `databases.${SERVICE.databaseId}.collections.${SERVICE.collectionId}.documents`;
    const unsubscribe = service().client.subscribe(channel, (message: { events?: string[]; payload?: unknown }) => {
      const events = message.events ?? [];
      if (!events.some((e) => e.includes(".create"))) return;
      if (typeof message.payload !== "object" || message.payload === null) return;
      const a = announcementFromDocument(message.payload as Record<string, unknown>);
      if (a) onNew(a);
    });
    return () => {
      try {
        unsubscribe();
      } catch {
        // ignored
      }
    };
  } catch {
    return () => {};
  }
}
