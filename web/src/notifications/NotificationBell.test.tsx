import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const sdk = vi.hoisted(() => ({ listDocuments: vi.fn(), subscribe: vi.fn() }));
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
// The live channel has tests of its own; here it hands over what it hears.
vi.mock("./announcements", async (importOriginal) => ({
  ...(await importOriginal<typeof import("./announcements")>()),
  subscribeAnnouncements: sdk.subscribe,
}));

import { PENDING_UPDATE_NOTES_KEY } from "../update/updates";
import { AnnouncementBanner } from "./AnnouncementBanner";
import { announcementFromDocument, SERVICE } from "./announcements";
import { NOTIFICATIONS_KEY, readState, type AvailableUpdate, type NotificationItem } from "./inbox";
import { NotificationBell, type NotificationBellProps } from "./NotificationBell";
import { notificationController, type NotificationController } from "./notificationController";

const LABELS = {
  notifications: "Notifications",
  markAllRead: "Mark all read",
  clearAllNotifications: "Clear all",
  markAsRead: "Mark read",
  clearNotification: "Clear",
  noNotifications: "Nothing here",
  announcementOpen: "Open",
  dismiss: "Dismiss",
  changelogTitle: "What's new",
};
const UPDATE_LABELS = {
  installUpdate: "Install",
  updateDownloading: "Downloading…",
  updateInstallConfirmTitle: "Ready",
  updateInstallConfirmBody: "Install v{version} now or later.",
  updateRestartNow: "Restart now",
  updateInstallNextLaunch: "Next launch",
  updateScheduledNextLaunch: "Scheduled",
  updateInstalledLabel: "Installed",
  changelog: "Changelog",
};
const TEXTS = { updateAvailableTitle: "Update v{version}", updateAvailableBody: "Ready to install." };

const doc = (id: string, fields: Record<string, unknown> = {}) => ({ $id: id, titleEn: `Title ${id}`, publishedAt: `2026-12-0${id.length}`, ...fields });

let ctl: NotificationController;
function Page(props: {
  version: string | null;
  update?: AvailableUpdate | null;
  ops?: Partial<NotificationBellProps>;
}) {
  ctl = notificationController(props.version, "en", props.update ?? null, TEXTS);
  return (
    <div>
      <NotificationBell
        inbox={ctl.notificationInbox}
        installedVersion={props.version}
        labels={LABELS}
        updateLabels={UPDATE_LABELS}
        isInstalledUpdate={ctl.isInstalledUpdate}
        onMarkRead={ctl.onMarkNotificationRead}
        onMarkAllRead={ctl.onMarkAllNotificationsRead}
        onClear={ctl.onClearNotification}
        onClearAll={ctl.onClearAllNotifications}
        downloadAvailableUpdate={vi.fn()}
        installDownloadedUpdateNow={vi.fn()}
        scheduleInstallOnNextLaunch={vi.fn()}
        {...props.ops}
      />
      {ctl.announcementQueue.length > 0 && (
        <AnnouncementBanner item={ctl.announcementQueue[0]} labels={LABELS} onDismiss={ctl.onDismissAnnouncement} />
      )}
    </div>
  );
}

async function flush() {
  for (let round = 0; round < 3; round++)
    await act(async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
}

const badge = () => document.querySelector(".notif-badge")?.textContent ?? null;
const bannerTitle = () => document.querySelector(".notif-banner-title")?.textContent ?? null;

beforeEach(() => {
  localStorage.clear();
  vi.resetAllMocks();
  SERVICE.endpoint = "https://service.test/v1";
  sdk.subscribe.mockReturnValue(() => {});
});
afterEach(cleanup);

describe("notification centre", () => {
  it("fetches once the version is known, seeds the cutoff, and hears of new ones", async () => {
    sdk.listDocuments.mockResolvedValue({
      documents: [doc("aaaaaaa"), doc("aaaaaa"), doc("aaaaa"), doc("aaaa"), doc("aaa"), doc("aa"), doc("a")],
    });
    const { rerender } = render(<Page version={null} />);
    await flush();
    expect(sdk.listDocuments).not.toHaveBeenCalled();
    rerender(<Page version="0.1.0-alpha.30" />);
    await flush();
    expect(readState().seedCutoffPublishedAt).toBe("2026-12-03");
    expect(ctl.notificationInbox.map((i) => i.id)).toEqual(["aaaaaaa", "aaaaaa", "aaaaa", "aaaa", "aaa"]);
    expect(badge()).toBe("5");

    const push = (d: Record<string, unknown>) => sdk.subscribe.mock.calls[0][0](announcementFromDocument(d));
    await act(async () => {
      push(doc("bbbbbbbbb", { severity: "critical", bodyEn: "Line 1\nLine 2" }));
      push(doc("aaa"));
    });
    expect(ctl.notificationInbox.map((i) => i.id)[0]).toBe("bbbbbbbbb");
    expect(ctl.notificationInbox).toHaveLength(6);
    expect(bannerTitle()).toBe("Title bbbbbbbbb");
    expect(document.querySelector(".notif-banner")?.getAttribute("role")).toBe("status");
  });

  it("banner dismissal marks read and the next queued one takes its place", async () => {
    sdk.listDocuments.mockResolvedValue({
      documents: [doc("ww", { severity: "warning" }), doc("c", { severity: "critical" }), doc("iii")],
    });
    render(<Page version="0.1.0-alpha.30" />);
    await flush();
    expect(bannerTitle()).toBe("Title ww");
    fireEvent.click(screen.getByLabelText("Dismiss"));
    expect(bannerTitle()).toBe("Title c");
    expect(readState().dismissedIds).toEqual(["ww"]);
    fireEvent.click(screen.getByLabelText("Dismiss"));
    expect(bannerTitle()).toBeNull();
    expect(badge()).toBe("1");
  });

  it("drops the pending notes record and the completed-update read marks when the version changes", async () => {
    localStorage.setItem(PENDING_UPDATE_NOTES_KEY, JSON.stringify({ version: "0.1.0-alpha.31", notes: "x" }));
    localStorage.setItem(
      NOTIFICATIONS_KEY,
      JSON.stringify({ dismissedIds: ["update-completed:0.1.0-alpha.30", "a"], clearedIds: [], seedCutoffPublishedAt: null, lastSeenVersion: "0.1.0-alpha.30" }),
    );
    sdk.listDocuments.mockResolvedValue({ documents: [] });
    render(<Page version="0.1.0-alpha.31" />);
    await flush();
    expect(localStorage.getItem(PENDING_UPDATE_NOTES_KEY)).toBeNull();
    expect(readState()).toMatchObject({ dismissedIds: ["a"], lastSeenVersion: "0.1.0-alpha.31" });
  });

  it("the badge counts to 9, then shows 9+; mark all and clear all empty it", async () => {
    const ten = Array.from({ length: 10 }, (_, k) => doc("x".repeat(k + 1), { publishedAt: "2026-12-01" }));
    sdk.listDocuments.mockResolvedValue({ documents: ten.slice(0, 9) });
    const first = render(<Page version="0.1.0" />);
    await flush();
    expect(badge()).toBe("9");
    first.unmount();
    localStorage.clear();
    sdk.listDocuments.mockResolvedValue({ documents: ten });
    render(<Page version="0.1.0" />);
    await flush();
    expect(badge()).toBe("9+");
    fireEvent.click(screen.getByLabelText("Notifications"));
    fireEvent.click(screen.getByText("Mark all read"));
    expect(badge()).toBeNull();
    expect(screen.queryByText("Mark all read")).toBeNull();
    fireEvent.click(screen.getByText("Clear all"));
    expect(screen.getByText("Nothing here")).toBeTruthy();
  });

  it("without the service the update item is still shown and counted", async () => {
    SERVICE.endpoint = "";
    render(<Page version="0.1.0-alpha.30" update={{ version: "0.1.0-alpha.31", notes: "" }} />);
    await flush();
    expect(sdk.listDocuments).not.toHaveBeenCalled();
    expect(badge()).toBe("1");
    fireEvent.click(screen.getByLabelText("Notifications"));
    expect(document.querySelector(".notif-title")?.textContent).toBe("Update v0.1.0-alpha.31");
  });
});

describe("update item actions", () => {
  const open = () => fireEvent.click(screen.getByLabelText("Notifications"));

  it("a failed download shows its message under the item and offers the download again", async () => {
    SERVICE.endpoint = "";
    const download = vi.fn().mockRejectedValue(new Error("No update available"));
    render(<Page version="0.1.0-alpha.30" update={{ version: "0.1.0-alpha.31", notes: "" }} ops={{ downloadAvailableUpdate: download }} />);
    await flush();
    open();
    fireEvent.click(screen.getByText("Install"));
    await flush();
    expect(document.querySelector(".notif-error")?.textContent).toBe("No update available");
    expect(screen.getByText("Install")).toBeTruthy();
    // Marked read when the download began.
    expect(badge()).toBeNull();
  });

  it("download progress, then install at next launch, keeps the panel open meanwhile", async () => {
    SERVICE.endpoint = "";
    let report!: (p: number) => void;
    let finish!: (r: { version: string; notes: string }) => void;
    const download = vi.fn((r: (p: number) => void) => {
      report = r;
      return new Promise<{ version: string; notes: string }>((res) => (finish = res));
    });
    const schedule = vi.fn(async () => {});
    render(
      <Page
        version="0.1.0-alpha.30"
        update={{ version: "0.1.0-alpha.31", notes: "n" }}
        ops={{ downloadAvailableUpdate: download as never, scheduleInstallOnNextLaunch: schedule }}
      />,
    );
    await flush();
    open();
    fireEvent.click(screen.getByText("Install"));
    await act(async () => report(42));
    expect(screen.getByText("Downloading…")).toBeTruthy();
    expect((document.querySelector(".notif-progress-bar") as HTMLElement).style.width).toBe("42%");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(document.querySelector(".notif-panel")).not.toBeNull();
    await act(async () => finish({ version: "0.1.0-alpha.31", notes: "n" }));
    expect(screen.getByText("Install v0.1.0-alpha.31 now or later.")).toBeTruthy();
    fireEvent.mouseDown(document.body);
    expect(document.querySelector(".notif-panel")).not.toBeNull();
    fireEvent.click(screen.getByText("Next launch"));
    await flush();
    expect(schedule).toHaveBeenCalledWith("0.1.0-alpha.31", "n");
    expect(screen.getByText("Scheduled")).toBeTruthy();
    fireEvent.keyDown(document, { key: "Escape" });
    expect(document.querySelector(".notif-panel")).toBeNull();
  });

  it("an installed update shows its label; the changelog opens at the item's version", async () => {
    sdk.listDocuments.mockResolvedValue({ documents: [doc("u1", { type: "update", titleEn: "Update 0.1.0-alpha.29 ready" })] });
    const Changelog = vi.fn((p: { version?: string | null; title: string }) => <div class="cl">{`${p.title}:${p.version}`}</div>);
    render(<Page version="0.1.0-alpha.30" ops={{ Changelog }} />);
    await flush();
    open();
    expect(screen.getByText("Installed")).toBeTruthy();
    fireEvent.click(screen.getByText("Changelog"));
    expect(document.querySelector(".cl")?.textContent).toBe("What's new:0.1.0-alpha.29");
  });

  it("clicking an announcement marks it read and opens its url without a referrer", async () => {
    const opened = vi.spyOn(window, "open").mockReturnValue(null);
    sdk.listDocuments.mockResolvedValue({ documents: [doc("a", { url: " https://example.test/x " })] });
    render(<Page version="0.1.0" />);
    await flush();
    open();
    fireEvent.click(screen.getByText("Title a"));
    expect(opened).toHaveBeenCalledWith("https://example.test/x", "_blank", "noopener,noreferrer");
    expect(badge()).toBeNull();
    expect((ctl.notificationInbox[0] as NotificationItem).read).toBe(true);
  });
});
