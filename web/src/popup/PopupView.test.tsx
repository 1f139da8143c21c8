import { cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";

import "../testdata/pointer-events";
import laptop from "../testdata/laptop-snapshot.json";
import { PopupView } from "./PopupView";
import { normalizePopupSettings } from "./settings";
import type { PopupLayout, PopupSnapshot } from "./widgets";
import { buildPopupLayout } from "./widgets";

const EN: Record<string, string> = {
  charging: "Charging",
  popupLoading: "Loading…",
  popupEmptyWidgets: "No widgets",
  popupOpenApp: "Open Orvanite",
  tabSettings: "Settings",
  popupDropInside: "Stack together",
  popupDropOutside: "Place apart",
};
const tt = (key: string) => EN[key] ?? key;
const snap = laptop as unknown as PopupSnapshot;

function layoutOf(popup: unknown): PopupLayout {
  const p = normalizePopupSettings(popup);
  return buildPopupLayout(snap, "celsius", p.widgets, tt, p.sizes, p.spans, p.groups);
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("PopupView", () => {
  it("draws the default layout of a charging laptop", () => {
    const { container } = render(<PopupView locale="en" tt={tt} layout={layoutOf(undefined)} />);
    const flow = container.querySelector(".popup-flow")!;
    const blocks = Array.from(flow.children).map((el) => el.getAttribute("aria-label"));
    expect(blocks).toEqual(["group", "Fan", "Charge", "Health", "Device"]);

    const stack = screen.getByRole("group", { name: "group" });
    expect(stack.className).toContain("is-half");
    expect(within(stack).getByText("CPU Temp")).toBeTruthy();
    expect(within(stack).getByText("61.7 °C")).toBeTruthy();
    expect(within(stack).getByText("46.1 °C")).toBeTruthy();

    const fan = screen.getByRole("group", { name: "Fan" });
    expect(fan.className).toContain("is-compact");
    expect(fan.textContent).toBe("Fan2488R");
    expect(fan.querySelector(".popup-meter")).toBeNull();

    const charge = screen.getByRole("group", { name: "Charge" });
    expect(charge.querySelector(".popup-value")!.className).toContain("is-large");
    expect(within(charge).getByText("Charging · +24.4 W")).toBeTruthy();
    expect(charge.querySelectorAll(".popup-seg-cell.is-lit")).toHaveLength(7);

    const health = screen.getByRole("group", { name: "Health" });
    expect((health.querySelector(".popup-bar-fill") as HTMLElement).style.width).toBe("94.3%");

    const device = screen.getByRole("group", { name: "Device" });
    expect(device.className).toContain("is-full");
    expect(within(device).getByText("Magic Mouse")).toBeTruthy();
  });

  it("shows both network rates in a compact card and a stack row", () => {
    const layout = layoutOf({ order: ["network", "memory", "storage"], hidden: [], groups: { memory: "disk", storage: "disk" } });
    render(<PopupView locale="tr" tt={tt} layout={layout} />);
    const net = screen.getByRole("group", { name: "Ağ" });
    expect(within(net).getByText("↑ 53 KB/s")).toBeTruthy();
    expect(within(net).getByText("↓ 1.8 MB/s")).toBeTruthy();
    const stack = screen.getByRole("group", { name: "group" });
    expect(within(stack).getByText("Bellek")).toBeTruthy();
    expect(within(stack).getByText("21.0 GiB / 32.0 GiB")).toBeTruthy();
  });

  it("hides a dash sub line and draws no meter for a missing GPU load", () => {
    const noData = { ...snap, devices: [], host: { ...snap.host, gpuLoad: null } };
    const layout = buildPopupLayout(noData, "celsius", ["deviceCharge", "gpuLoad"], tt);
    render(<PopupView locale="en" tt={tt} layout={layout} />);
    const device = screen.getByRole("group", { name: "Device" });
    expect(device.querySelector(".popup-sub")).toBeNull();
    expect((device.querySelector(".popup-bar-fill") as HTMLElement).style.width).toBe("0%");
    expect(screen.getByRole("group", { name: "GPU Load" }).querySelector(".popup-meter")).toBeNull();
  });

  const messages: { name: string; loading: boolean; layout: PopupLayout | null; text: string }[] = [
    { name: "loading", loading: true, layout: layoutOf(undefined), text: "Loading…" },
    { name: "no layout", loading: false, layout: null, text: "No widgets" },
    { name: "no visible widget", loading: false, layout: buildPopupLayout(snap, "celsius", [], tt), text: "No widgets" },
  ];
  for (const m of messages) {
    it(`shows a message and the footer when ${m.name}`, () => {
      const { container } = render(<PopupView locale="en" tt={tt} layout={m.layout} loading={m.loading} />);
      expect(container.querySelector(".popup-message")!.textContent).toBe(m.text);
      expect(container.querySelector(".popup-flow")).toBeNull();
      expect(screen.getAllByRole("button", { name: "Open Orvanite" })).toHaveLength(2);
    });
  }

  it("wires the footer in the window and disables it in the preview", () => {
    const onOpenApp = vi.fn();
    const onOpenSettings = vi.fn();
    const { rerender } = render(<PopupView locale="en" tt={tt} layout={null} onOpenApp={onOpenApp} onOpenSettings={onOpenSettings} />);
    screen.getAllByRole("button", { name: "Open Orvanite" }).forEach((b) => fireEvent.click(b));
    fireEvent.click(screen.getByRole("button", { name: "Settings" }));
    expect(onOpenApp).toHaveBeenCalledTimes(2);
    expect(onOpenSettings).toHaveBeenCalledTimes(1);

    rerender(<PopupView locale="en" tt={tt} layout={null} preview onOpenApp={onOpenApp} onOpenSettings={onOpenSettings} />);
    expect(screen.getAllByRole("button").map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true, true]);
  });
});

describe("PopupView preview dragging", () => {
  // Lays every drop element out as a 100 px high box starting at its index × 100,
  // and lets the test say which element is under the pointer.
  function setup(preview = true) {
    const onReorder = vi.fn();
    const layout = layoutOf({ order: ["cpuTemp", "gpuTemp", "macCharge", "macHealth"], hidden: [], groups: { cpuTemp: "s", gpuTemp: "s" } });
    const view = render(<PopupView locale="en" tt={tt} layout={layout} preview={preview} onReorder={onReorder} />);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      return { top: 100, height: 100, bottom: 200, left: 0, right: 100, width: 100, x: 0, y: 100, toJSON: () => ({}) } as DOMRect;
    });
    let under: Element | null = null;
    document.elementFromPoint = () => under;
    const pointAt = (el: Element | null) => {
      under = el;
    };
    const card = (name: string) => screen.getByRole("group", { name });
    const row = (id: string) => view.container.querySelector(`.popup-stack-row[data-drop-id="${id}"]`)!;
    const stack = () => screen.getByRole("group", { name: "group" });
    return { onReorder, view, pointAt, card, row, stack };
  }

  const drops: {
    name: string;
    drag: (s: ReturnType<typeof setup>) => Element;
    over: (s: ReturnType<typeof setup>) => Element | null;
    y: number;
    release?: (s: ReturnType<typeof setup>) => Element | null;
    want: unknown[] | null;
  }[] = [
    { name: "upper half of a card", drag: (s) => s.card("Health"), over: (s) => s.card("Charge"), y: 120, want: ["macHealth", "macCharge", "before", "outside"] },
    { name: "lower half of a stack row", drag: (s) => s.card("Health"), over: (s) => s.row("gpuTemp").querySelector(".popup-label"), y: 180, want: ["macHealth", "gpuTemp", "after", "inside"] },
    { name: "the stack's own area stands for its first row", drag: (s) => s.card("Charge"), over: (s) => s.stack(), y: 190, want: ["macCharge", "cpuTemp", "after", "outside"] },
    { name: "a stack row dragged out onto a card", drag: (s) => s.row("gpuTemp"), over: (s) => s.card("Health"), y: 110, want: ["gpuTemp", "macHealth", "before", "outside"] },
    {
      name: "the middle slot of a card",
      drag: (s) => s.row("cpuTemp"),
      over: (s) => s.card("Charge").querySelector('[data-pos="card-middle"]'),
      y: 190,
      want: ["cpuTemp", "macCharge", "before", "inside"],
    },
    {
      name: "the slot after a stack's last row",
      drag: (s) => s.card("Health"),
      over: (s) => s.stack().querySelector('[data-pos="row-after"]'),
      y: 100,
      want: ["macHealth", "gpuTemp", "after", "inside"],
    },
    { name: "released over nothing: the last target", drag: (s) => s.card("Health"), over: (s) => s.card("Charge"), y: 170, release: () => null, want: ["macHealth", "macCharge", "after", "outside"] },
    { name: "over itself only", drag: (s) => s.card("Health"), over: (s) => s.card("Health"), y: 120, want: null },
    { name: "a row over its own stack's first row", drag: (s) => s.row("cpuTemp"), over: (s) => s.stack(), y: 120, want: null },
  ];
  for (const d of drops) {
    it(`drops on ${d.name}`, () => {
      const s = setup();
      fireEvent.pointerDown(d.drag(s), { button: 0, clientX: 5, clientY: 5 });
      expect(document.querySelector(".popup-ghost")).not.toBeNull();
      s.pointAt(d.over(s));
      fireEvent.pointerMove(document.body, { clientX: 50, clientY: d.y });
      if (d.release) s.pointAt(d.release(s));
      fireEvent.pointerUp(document.body, { clientX: 50, clientY: d.y });
      if (d.want) expect(s.onReorder).toHaveBeenCalledWith(...d.want);
      else expect(s.onReorder).not.toHaveBeenCalled();
      expect(document.querySelector(".popup-ghost")).toBeNull();
    });
  }

  it("labels the ghost, hints the mode and highlights the matching slot", () => {
    const s = setup();
    fireEvent.pointerDown(s.row("gpuTemp"), { button: 0, clientX: 5, clientY: 5 });
    expect(s.row("gpuTemp").className).toContain("is-dragging");
    expect(document.querySelector(".popup-ghost")!.textContent).toBe("GPU Temp");
    s.pointAt(s.card("Charge").querySelector('[data-pos="card-middle"]'));
    fireEvent.pointerMove(document.body, { clientX: 50, clientY: 150 });
    expect(document.querySelector(".popup-ghost")!.textContent).toBe("GPU TempStack together");
    const active = document.querySelectorAll(".popup-slot.is-active");
    expect(active).toHaveLength(1);
    expect(active[0].className).toContain("is-inside");
    s.pointAt(s.card("Health"));
    fireEvent.pointerMove(document.body, { clientX: 50, clientY: 190 });
    expect(document.querySelector(".popup-ghost-hint")!.textContent).toBe("Place apart");
  });

  it("ends a cancelled drag without a call", () => {
    const s = setup();
    fireEvent.pointerDown(s.card("Health"), { button: 0 });
    s.pointAt(s.card("Charge"));
    fireEvent.pointerMove(document.body, { clientX: 50, clientY: 120 });
    fireEvent.pointerCancel(document.body);
    fireEvent.pointerUp(document.body, { clientX: 50, clientY: 120 });
    expect(s.onReorder).not.toHaveBeenCalled();
    expect(document.querySelector(".popup-slot")).toBeNull();
  });

  it("starts no drag outside the preview or with another button", () => {
    const s = setup(false);
    fireEvent.pointerDown(s.card("Health"), { button: 0 });
    expect(document.querySelector(".popup-ghost")).toBeNull();
    cleanup();
    const p = setup(true);
    fireEvent.pointerDown(p.card("Health"), { button: 2 });
    expect(document.querySelector(".popup-ghost")).toBeNull();
  });
});
