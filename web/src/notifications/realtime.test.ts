// The live channel against the real SDK, over a stand-in for the browser's
// WebSocket whose far end is scripted here.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { SERVICE, subscribeAnnouncements } from "./announcements";

type Listener = (e: unknown) => void;

class FakeSocket {
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSING = 2;
  static readonly CLOSED = 3;
  // Every socket made, with the fake clock's time at its making.
  static made: { socket: FakeSocket; at: number }[] = [];
  // Whether the far end answers the sockets made from now on, and whether
  // it then drops every socket the moment it has accepted it.
  static answers = false;
  static dropsAtOnce = false;

  readyState = FakeSocket.CONNECTING;
  sent: { type: string; data?: unknown }[] = [];
  private listeners: { type: string; fn: Listener; once: boolean }[] = [];

  constructor(readonly url: string) {
    FakeSocket.made.push({ socket: this, at: Date.now() });
    // A name that does not resolve fails within moments.
    setTimeout(() => (FakeSocket.answers ? this.accept() : this.drop()), 10);
  }

  addEventListener(type: string, fn: Listener, opts?: { once?: boolean }) {
    this.listeners.push({ type, fn, once: !!opts?.once });
  }
  removeEventListener(type: string, fn: Listener) {
    this.listeners = this.listeners.filter((l) => l.type !== type || l.fn !== fn);
  }
  private emit(type: string, event: unknown) {
    for (const l of [...this.listeners]) {
      if (l.type !== type) continue;
      if (l.once) this.removeEventListener(type, l.fn);
      l.fn(event);
    }
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close(code = 1000) {
    if (this.readyState >= FakeSocket.CLOSING) return;
    this.readyState = FakeSocket.CLOSING;
    setTimeout(() => {
      this.readyState = FakeSocket.CLOSED;
      this.emit("close", { code, reason: "" });
    }, 0);
  }

  // The far end.
  accept() {
    this.readyState = FakeSocket.OPEN;
    this.emit("open", {});
    if (FakeSocket.dropsAtOnce && this.readyState === FakeSocket.OPEN) setTimeout(() => this.drop(), 100);
  }
  drop() {
    if (this.readyState === FakeSocket.CONNECTING) this.emit("error", {});
    this.readyState = FakeSocket.CLOSED;
    this.emit("close", { code: 1006, reason: "" });
  }
  receive(message: unknown) {
    this.emit("message", { data: JSON.stringify(message) });
  }
}

const CHANNEL = "databases.orv_db.collections.d83f2c5b90e7a1c4b6f8.documents";
let lines: string[];

beforeEach(() => {
  vi.useFakeTimers();
  vi.stubGlobal("WebSocket", FakeSocket);
  FakeSocket.made = [];
  FakeSocket.answers = false;
  FakeSocket.dropsAtOnce = false;
  SERVICE.endpoint = "https://service.test/v1";
  lines = [];
  for (const level of ["log", "info", "warn", "error"] as const)
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void lines.push(args.map(String).join(" ")));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const minutes = (n: number) => vi.advanceTimersByTimeAsync(n * 60_000);
// Seconds between the makings of consecutive sockets.
const gaps = () => FakeSocket.made.slice(1).map((m, i) => Math.round((m.at - FakeSocket.made[i].at) / 1000));

describe("the live announcement channel", () => {
  it("is not opened while the service is not configured", async () => {
    SERVICE.endpoint = " ";
    subscribeAnnouncements(() => {})();
    await minutes(1);
    expect(FakeSocket.made).toEqual([]);
  });

  it("tries a service that never answers less and less often, and says so once", async () => {
    const stop = subscribeAnnouncements(() => {});
    await minutes(10);
    expect(FakeSocket.made[0].socket.url).toBe("wss://service.test/v1/realtime?project=c4e0b7d21f9a3e58c6b2");
    expect(gaps()).toEqual([5, 10, 20, 40, 80, 160]);
    expect(lines).toEqual(["Announcement channel unreachable; retrying with growing pauses"]);

    await minutes(20);
    expect(gaps().slice(6)).toEqual([300, 300, 300, 300]);
    expect(lines).toHaveLength(1);

    stop();
    const tries = FakeSocket.made.length;
    await minutes(60);
    expect(FakeSocket.made.length).toBe(tries);
  });

  it("passes on created documents, and after a drop reconnects with one line down and one up", async () => {
    FakeSocket.answers = true;
    const got: string[] = [];
    const stop = subscribeAnnouncements((a) => got.push(a.id));
    await vi.advanceTimersByTimeAsync(1000);
    // The first socket only checked that the service answers.
    expect(FakeSocket.made.map((m) => m.socket.readyState)).toEqual([FakeSocket.CLOSED, FakeSocket.OPEN]);
    const channel = FakeSocket.made[1].socket;
    channel.receive({ type: "connected", data: { channels: [], user: null } });
    const subscribe = channel.sent.find((m) => m.type === "subscribe") as { data: { subscriptionId: string; channels: string[] }[] };
    expect(subscribe.data[0].channels).toEqual([CHANNEL]);
    const event = (id: string, name: string) => ({
      type: "event",
      data: {
        events: [`${CHANNEL}.${id}.${name}`],
        channels: [CHANNEL],
        timestamp: "",
        payload: { $id: id, titleEn: id },
        subscriptions: [subscribe.data[0].subscriptionId],
      },
    });
    channel.receive(event("n1", "create"));
    channel.receive(event("n2", "update"));
    channel.receive({ ...event("n3", "create"), data: { ...event("n3", "create").data, payload: { $id: "n3" } } });
    expect(got).toEqual(["n1"]);
    expect(lines).toEqual([]);

    FakeSocket.answers = false;
    channel.drop();
    await minutes(2);
    // Tries 5, 15, 35 and 75 s after the drop, none answered.
    expect(FakeSocket.made).toHaveLength(6);
    FakeSocket.answers = true;
    await minutes(2);
    expect(FakeSocket.made).toHaveLength(8);
    expect(lines).toEqual([
      "Announcement channel lost; reconnecting with growing pauses",
      "Announcement channel connected",
    ]);

    stop();
    await minutes(60);
    expect(FakeSocket.made).toHaveLength(8);
    expect(FakeSocket.made.every((m) => m.socket.readyState === FakeSocket.CLOSED)).toBe(true);
  });

  it("backs off as well from a service that drops every channel as soon as it opens", async () => {
    FakeSocket.answers = true;
    FakeSocket.dropsAtOnce = true;
    const stop = subscribeAnnouncements(() => {});
    await minutes(10);
    // A check and a channel at each try, the channel gone at once.
    expect(gaps().filter((g) => g > 0)).toEqual([5, 10, 20, 40, 80, 160]);
    stop();
  });
});
