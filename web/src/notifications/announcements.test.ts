import { beforeEach, describe, expect, it, vi } from "vitest";

const sdk = vi.hoisted(() => ({
  listDocuments: vi.fn(),
}));
vi.mock("appwrite", () => ({
  Client: class {
    setEndpoint() { return this; }
    setProject() { return this; }
  },
  Databases: class {
    listDocuments = sdk.listDocuments;
  },
  Query: { orderDesc: (a: string) => `orderDesc(${a})`, limit: (n: number) => `limit(${n})` },
}));

import { announcementFromDocument, fetchAnnouncements, SERVICE } from "./announcements";

const NOW = new Date("2026-12-16T12:00:00.000Z");

describe("announcementFromDocument", () => {
  it.each([
    ["Turkish title missing", { $id: "a", titleEn: "Hello" }, { title: { en: "Hello", tr: "Hello" } }],
    ["Turkish title empty", { $id: "a", titleEn: "Hello", titleTr: "" }, { title: { en: "Hello", tr: "Hello" } }],
    ["English title empty", { $id: "a", titleEn: " ", titleTr: "Merhaba" }, { title: { en: "Merhaba", tr: "Merhaba" } }],
    ["capitalised severity", { $id: "a", titleEn: "x", severity: "Critical" }, { severity: "info" }],
    ["warning", { $id: "a", titleEn: "x", severity: "warning" }, { severity: "warning" }],
    ["defaults", { $id: " a ", titleEn: "x", $createdAt: "2026-01-01" },
      { id: "a", type: "announcement", publishedAt: "2026-01-01", url: null, expiresAt: null, minVersion: null, body: { en: "", tr: "" } }],
    ["no dates at all", { $id: "a", titleEn: "x", publishedAt: "" }, { publishedAt: NOW.toISOString() }],
    ["blank url, Turkish body from English", { $id: "a", titleEn: "x", url: "  ", bodyEn: "b " }, { url: null, body: { en: "b", tr: "b " } }],
  ])("%s", (_name, doc, want) => {
    expect(announcementFromDocument(doc, NOW)).toMatchObject(want);
  });

  it.each([
    ["no id", { titleEn: "x" }],
    ["blank id", { $id: "  ", titleEn: "x" }],
    ["no title", { $id: "a", bodyEn: "b" }],
  ])("drops a document with %s", (_name, doc) => {
    expect(announcementFromDocument(doc, NOW)).toBeNull();
  });
});

describe("service", () => {
  beforeEach(() => {
    vi.resetAllMocks();
    SERVICE.endpoint = "https://service.test/v1";
  });

  const doc = (id: string, publishedAt: string) => ({ $id: id, titleEn: id, publishedAt });

  it("lists newest first with the ordered query", async () => {
    sdk.listDocuments.mockResolvedValue({ documents: [doc("b", "2"), { $id: "" }, doc("a", "1")] });
    expect((await fetchAnnouncements()).map((a) => a.id)).toEqual(["b", "a"]);
    expect(sdk.listDocuments).toHaveBeenCalledWith({
      databaseId: "orv_db",
      collectionId: "d83f2c5b90e7a1c4b6f8",
      queries: ["orderDesc(publishedAt)", "limit(50)"],
    });
  });

  it("falls back to an unordered list sorted here, then to nothing", async () => {
    sdk.listDocuments.mockRejectedValueOnce(new Error("index missing")).mockResolvedValueOnce({
      documents: [doc("a", "2026-01-01"), doc("c", "2026-03-01"), doc("b", "2026-02-01")],
    });
    expect((await fetchAnnouncements()).map((a) => a.id)).toEqual(["c", "b", "a"]);
    expect(sdk.listDocuments).toHaveBeenLastCalledWith(expect.objectContaining({ queries: ["limit(50)"] }));
    sdk.listDocuments.mockRejectedValue(new Error("offline"));
    expect(await fetchAnnouncements()).toEqual([]);
  });

  it("talks to nothing when not configured", async () => {
    SERVICE.endpoint = " ";
    expect(await fetchAnnouncements()).toEqual([]);
    expect(sdk.listDocuments).not.toHaveBeenCalled();
  });
});
