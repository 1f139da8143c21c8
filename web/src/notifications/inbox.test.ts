import { beforeEach, describe, expect, it } from "vitest";

import type { Announcement } from "./announcements";
import {
  buildInbox,
  buildQueue,
  clearIds,
  emptyState,
  isInstalledUpdate,
  markRead,
  NOTIFICATIONS_KEY,
  panelInbox,
  readState,
  seedCutoff,
  writeState,
  type NotificationItem,
  type NotificationState,
} from "./inbox";

const NOW = new Date("2026-12-16T12:00:00.000Z");
const TEXTS = { updateAvailableTitle: "Update v{version}", updateAvailableBody: "A new version is ready." };

function ann(id: string, fields: Partial<Announcement> = {}): Announcement {
  return {
    id,
    title: { en: `T ${id}`, tr: `TR ${id}` },
    body: { en: "", tr: "" },
    type: "announcement",
    severity: "info",
    publishedAt: "2026-12-01T00:00:00Z",
    expiresAt: null,
    minVersion: null,
    maxVersion: null,
    url: null,
    ...fields,
  };
}

function item(id: string, fields: Partial<NotificationItem> = {}): NotificationItem {
  return { id, type: "announcement", severity: "info", title: id, body: "", url: null, synthetic: false, read: false, publishedAt: "2026-12-01", ...fields };
}

beforeEach(() => localStorage.clear());

describe("stored state", () => {
  it.each([
    ["missing", null, emptyState()],
    ["not JSON", "nope", emptyState()],
    ["an array", "[]", emptyState()],
    ["wrong member types", JSON.stringify({ dismissedIds: ["a", 3, null, "b"], clearedIds: "x", seedCutoffPublishedAt: 5, lastSeenVersion: "0.1.0" }),
      { dismissedIds: ["a", "b"], clearedIds: [], seedCutoffPublishedAt: null, lastSeenVersion: "0.1.0" }],
  ])("%s", (_name, text, want) => {
    if (text !== null) localStorage.setItem(NOTIFICATIONS_KEY, text);
    expect(readState()).toEqual(want);
  });
});

describe("filters", () => {
  const list = [
    ann("warn", { severity: "warning" }),
    ann("crit", { severity: "critical", publishedAt: "2026-12-02T00:00:00Z" }),
    ann("info"),
    ann("expired", { severity: "warning", expiresAt: "2026-12-16T12:00:00.000Z" }),
    ann("bad-expiry", { severity: "warning", expiresAt: "someday" }),
    ann("min-ok", { severity: "warning", minVersion: "0.1.0-alpha.9" }),
    ann("min-high", { severity: "warning", minVersion: "0.2.0" }),
    ann("max-word", { severity: "warning", maxVersion: "latest" }),
    ann("max-low", { severity: "warning", maxVersion: "0.1.0-alpha.29" }),
    ann("old", { severity: "warning", publishedAt: "2026-11-01T00:00:00Z" }),
    ann("untitled", { severity: "warning", title: { en: "", tr: "" } }),
  ];
  const state: NotificationState = { ...emptyState(), seedCutoffPublishedAt: "2026-12-01T00:00:00Z", dismissedIds: ["warn"] };

  it("the banner queue holds undismissed warnings and critical notices in range", () => {
    expect(buildQueue(list, state, "0.1.0-alpha.30", "en", NOW).map((i) => i.id)).toEqual([
      "crit",
      "bad-expiry",
      "min-ok",
      "max-word",
    ]);
  });

  it("the inbox keeps dismissed ones as read, unread first then newest", () => {
    const inbox = buildInbox(list, state, "0.1.0-alpha.30", "tr", NOW);
    expect(inbox.map((i) => [i.id, i.read])).toEqual([
      ["crit", false],
      ["info", false],
      ["bad-expiry", false],
      ["min-ok", false],
      ["max-word", false],
      ["untitled", false],
      ["warn", true],
    ]);
    expect(inbox[0].title).toBe("TR crit");
  });
});

describe("seed cutoff", () => {
  it("a first visit shows the five newest and every later one", () => {
    const seven = Array.from({ length: 7 }, (_, k) => ann(`a${k}`, { publishedAt: `2026-12-0${k + 1}T00:00:00Z` }));
    const cutoff = seedCutoff(seven);
    expect(cutoff).toBe("2026-12-03T00:00:00Z");
    const later = ann("new", { publishedAt: "2026-12-09T00:00:00Z" });
    const state = { ...emptyState(), seedCutoffPublishedAt: cutoff };
    expect(buildInbox([later, ...seven], state, "0.1.0", "en", NOW).map((i) => i.id)).toEqual(["new", "a6", "a5", "a4", "a3", "a2"]);
    expect(seedCutoff(seven.slice(0, 3))).toBe("2026-12-01T00:00:00Z");
    expect(seedCutoff([])).toBeNull();
  });
});

describe("read and cleared marks", () => {
  it("keep only the last 200 read and 400 cleared ids", () => {
    let s = emptyState();
    for (let k = 0; k < 201; k++) s = markRead(s, [`r${k}`], "0.1.0");
    expect(s.dismissedIds.length).toBe(200);
    expect(s.dismissedIds[0]).toBe("r1");
    expect(s.lastSeenVersion).toBe("0.1.0");
    for (let k = 0; k < 401; k++) s = clearIds(s, [`c${k}`], "0.1.0");
    expect(s.clearedIds.length).toBe(400);
    expect(s.clearedIds).not.toContain("c0");
  });

  it("clearing a read item removes its read mark", () => {
    const s = clearIds(markRead(emptyState(), ["a", "b"], "0.1.0"), ["a"], "0.1.1");
    expect(s).toEqual({ dismissedIds: ["b"], clearedIds: ["a"], seedCutoffPublishedAt: null, lastSeenVersion: "0.1.1" });
  });
});

describe("the panel's update item", () => {
  const update = { version: "0.1.0-alpha.31", notes: "  Faster fans  " };

  it("a synthetic item leads when no announcement names the version; clearing keeps it away for that version", () => {
    const shown = panelInbox([item("x", { publishedAt: "2026-12-10" })], "0.1.0-alpha.30", update, TEXTS, NOW);
    expect(shown[0]).toEqual({
      id: "app-update:0.1.0-alpha.31",
      type: "app-update",
      severity: "info",
      title: "Update v0.1.0-alpha.31",
      body: "Faster fans",
      url: null,
      synthetic: true,
      read: false,
      publishedAt: NOW.toISOString(),
    });
    writeState(clearIds(emptyState(), ["app-update:0.1.0-alpha.31"], "0.1.0-alpha.30"));
    expect(panelInbox([], "0.1.0-alpha.30", update, TEXTS, NOW)).toEqual([]);
    const next = panelInbox([], "0.1.0-alpha.30", { version: "0.1.0-alpha.32", notes: "" }, TEXTS, NOW);
    expect(next.map((i) => [i.id, i.body])).toEqual([["app-update:0.1.0-alpha.32", "A new version is ready."]]);
  });

  it("an announcement of the update takes the notes instead", () => {
    const own = item("u1", { type: "update", title: "Update 0.1.0-alpha.31 ready", body: "old", read: true, publishedAt: "2026-01-01" });
    const shown = panelInbox([item("n"), own], "0.1.0-alpha.30", update, TEXTS, NOW);
    expect(shown.map((i) => [i.id, i.body])).toEqual([["u1", "Faster fans"], ["n", ""]]);
    const blank = panelInbox([own], "0.1.0-alpha.30", { ...update, notes: " " }, TEXTS, NOW);
    expect(blank[0].body).toBe("old");
  });

  it("an update that is not newer adds nothing; stale update items go", () => {
    const stale = [item("app-update:0.0.9", { type: "announcement" }), item("update-completed:0.1.0"), item("z", { type: "app-update" })];
    expect(panelInbox(stale, "0.1.0-alpha.31", update, TEXTS, NOW)).toEqual([]);
  });

  it.each([
    ["installed version equal", item("u", { type: "update", title: "Update 0.1.0-alpha.31" }), "0.1.0-alpha.31", true],
    ["installed version newer", item("app-update:0.1.0-alpha.31", { type: "app-update" }), "0.1.0", true],
    ["installed version older", item("u", { type: "update", body: "get 0.1.0-alpha.31" }), "0.1.0-alpha.30", false],
    ["not an update", item("a", { title: "0.1.0" }), "0.2.0", false],
    ["version unknown", item("u", { type: "update", title: "0.1.0" }), null, false],
  ])("isInstalledUpdate: %s", (_name, it_, installed, want) => {
    expect(isInstalledUpdate(it_, installed)).toBe(want);
  });
});
