import "../testdata/pointer-events";

import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { useState } from "preact/hooks";
import { afterEach, describe, expect, it, vi } from "vitest";

import { defaultSettings, normalizeAppSettings } from "../app/settings";
import type { AppSettings, PopupSettings, SystemSnapshot } from "../app/types";
import { translate } from "../i18n/messages";
import laptop from "../testdata/laptop-snapshot.json";
import { PopupEditor } from "./PopupEditor";

const snap = laptop as unknown as SystemSnapshot;
const tt = (key: Parameters<typeof translate>[1]) => translate("en", key);

// Stands in for the main window: every save goes through the page normaliser
// and the editor redraws from what was stored.
function harness(popup: Partial<PopupSettings>, snapshot: SystemSnapshot | null = snap) {
  const saved: AppSettings[] = [];
  function Main() {
    const [settings, setSettings] = useState(normalizeAppSettings({ ...defaultSettings, popup }));
    return (
      <PopupEditor
        settings={settings}
        snapshot={snapshot}
        tt={tt}
        locale="en"
        onPersist={(next) => {
          const n = normalizeAppSettings(next);
          saved.push(n);
          setSettings(n);
        }}
      />
    );
  }
  const view = render(<Main />);
  const last = () => saved[saved.length - 1].popup;
  const row = (label: string) => screen.getByRole("checkbox", { name: label }).closest("li")!;
  const rowNames = () => Array.from(view.container.querySelectorAll(".editor-row .editor-name")).map((el) => el.textContent);
  const previewBlocks = () =>
    Array.from(view.container.querySelectorAll(".popup-flow > [aria-label]")).map((el) => `${el.getAttribute("aria-label")}:${el.className.includes("is-full") ? "full" : "half"}`);
  return { saved, last, row, rowNames, previewBlocks, view };
}

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

const ORDER: PopupSettings["order"] = ["cpuTemp", "gpuTemp", "fanRpm", "network", "macCharge", "macHealth", "deviceCharge", "cpuLoad", "gpuLoad", "memory", "storage"];

describe("PopupEditor", () => {
  it("lists every widget in the full order and previews the visible ones", () => {
    const h = harness({});
    expect(h.rowNames()).toEqual([
      "CPU temperature",
      "GPU temperature",
      "Fan speed",
      "Network",
      "Mac charge",
      "Mac battery health",
      "Device charge",
      "CPU load",
      "GPU load",
      "Memory",
      "Storage",
    ]);
    expect(h.row("Network").className).toContain("is-hidden");
    expect(h.row("CPU temperature").className).toContain("has-group");
    expect(h.previewBlocks()).toEqual(["group:half", "Fan:half", "Charge:half", "Health:half", "Device:full"]);
  });

  it("toggles a widget in place and recomputes the visible list", () => {
    const h = harness({});
    fireEvent.click(screen.getByRole("checkbox", { name: "Memory" }));
    expect(h.last().hidden).toEqual(["cpuLoad", "gpuLoad", "storage", "network"]);
    expect(h.last().widgets).toEqual(["cpuTemp", "gpuTemp", "fanRpm", "macCharge", "macHealth", "deviceCharge", "memory"]);
    expect(h.previewBlocks().slice(-1)).toEqual(["Memory:half"]);
    fireEvent.click(screen.getByRole("checkbox", { name: "CPU temperature" }));
    expect(h.last().hidden.slice(-1)).toEqual(["cpuTemp"]);
    expect(h.last().order).toEqual(ORDER);
  });

  it("enables the group buttons by state and joins the widget above", () => {
    const h = harness({ groups: {} });
    const join = (label: string) => within(h.row(label)).getByRole("button", { name: "Join" }) as HTMLButtonElement;
    const split = (label: string) => within(h.row(label)).getByRole("button", { name: "Leave" }) as HTMLButtonElement;
    expect(join("Network").disabled).toBe(true);
    expect(split("Mac charge").disabled).toBe(true);

    fireEvent.click(join("CPU temperature"));
    expect(h.saved).toHaveLength(0);

    fireEvent.click(join("Mac battery health"));
    expect(h.last().groups).toEqual({ macCharge: "g-macCharge", macHealth: "g-macCharge" });
    expect(join("Mac battery health").getAttribute("aria-pressed")).toBe("true");
    expect(h.previewBlocks()).toContain("group:half");

    fireEvent.click(split("Mac charge"));
    expect(h.last().groups).toEqual({ macHealth: "g-macCharge" });
  });

  it("saves span and size, but the compact pair stays half-width", () => {
    const h = harness({});
    const button = (label: string, name: string) => within(h.row(label)).getByRole("button", { name });
    fireEvent.click(button("Mac battery health", "1"));
    fireEvent.click(button("Mac battery health", "L"));
    expect(h.last().spans.macHealth).toBe("full");
    expect(h.last().sizes).toEqual({ macHealth: "l" });
    expect(button("Mac battery health", "L").getAttribute("aria-pressed")).toBe("true");

    fireEvent.click(button("Fan speed", "1"));
    expect(h.last().spans.fanRpm).toBe("half");
    expect(button("Fan speed", "2").getAttribute("aria-pressed")).toBe("true");
    expect(h.previewBlocks()).toContain("Fan:half");
    expect(h.previewBlocks()).toContain("Health:full");
  });

  it("drops a list row directly before the target row, hidden ones included", () => {
    const h = harness({});
    const data = new Map<string, string>();
    const dataTransfer = { setData: (t: string, v: string) => data.set(t, v), getData: (t: string) => data.get(t) ?? "", effectAllowed: "" };
    // Rows take no drag that is not one of theirs.
    expect(fireEvent.dragEnter(h.row("GPU temperature"), { dataTransfer })).toBe(true);
    fireEvent.dragStart(h.row("Storage").querySelector(".editor-handle")!, { dataTransfer });
    expect(dataTransfer.effectAllowed).toBe("move");
    expect(h.row("Storage").className).toContain("is-dragging");
    // Accepted from the first event over the row on (false: default prevented).
    expect(fireEvent.dragEnter(h.row("GPU temperature"), { dataTransfer })).toBe(false);
    expect(fireEvent.dragOver(h.row("GPU temperature"), { dataTransfer })).toBe(false);
    fireEvent.drop(h.row("GPU temperature"), { dataTransfer });
    expect(h.last().order.slice(0, 3)).toEqual(["cpuTemp", "storage", "gpuTemp"]);
    expect(h.last().hidden).toContain("storage");
  });

  it("has a list move that separates network from fanRpm undone by the save", () => {
    const h = harness({ order: ORDER, hidden: [] });
    const dataTransfer = { setData: () => {}, getData: () => "network", effectAllowed: "" };
    fireEvent.dragStart(h.row("Network").querySelector(".editor-handle")!, { dataTransfer });
    fireEvent.drop(h.row("CPU temperature"), { dataTransfer });
    expect(h.last().order.slice(0, 4)).toEqual(["cpuTemp", "gpuTemp", "fanRpm", "network"]);
  });

  it("reorders and stacks from a preview drop", () => {
    const h = harness({ order: ORDER, hidden: ["gpuTemp", "network", "cpuLoad", "gpuLoad", "memory", "storage"], groups: {} });
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockReturnValue({ top: 0, height: 100 } as DOMRect);
    let under: Element | null = null;
    document.elementFromPoint = () => under;
    const card = (name: string) => within(h.view.container.querySelector(".popup-flow") as HTMLElement).getByRole("group", { name });

    act(() => {
      fireEvent.pointerDown(card("Device"), { button: 0 });
    });
    under = card("Charge").querySelector('[data-pos="card-middle"]');
    fireEvent.pointerMove(document.body, { clientX: 1, clientY: 50 });
    fireEvent.pointerUp(document.body, { clientX: 1, clientY: 50 });

    expect(h.last().order.slice(0, 6)).toEqual(["cpuTemp", "gpuTemp", "fanRpm", "network", "deviceCharge", "macCharge"]);
    expect(h.last().groups).toEqual({ deviceCharge: "g-macCharge", macCharge: "g-macCharge" });
    expect(h.last().spans.deviceCharge).toBe("half");
    expect(h.previewBlocks()).toEqual(["CPU Temp:half", "Fan:half", "group:half", "Health:half"]);
  });

  it("previews the loading message while there is no snapshot, and the list still works", () => {
    const h = harness({}, null);
    expect(h.view.container.querySelector(".popup-message")!.textContent).toBe(translate("en", "popupLoading"));
    fireEvent.click(screen.getByRole("checkbox", { name: "Storage" }));
    expect(h.last().widgets).toContain("storage");
  });
});
