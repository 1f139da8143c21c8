// Draws a popup layout: in the popup window, and with dragging switched on as
// the Popup editor's live preview.

import type { Ref } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";

import { Overlay } from "../overlay";
import { PopupIcon, WIDGET_ICONS } from "./icons";
import type { WidgetSize } from "./settings";
import type { MessageLookup, PopupBlock, PopupLayout, WidgetRow } from "./widgets";
import { barPercent, isCompactWidget, litSegments, stackSize, tileLabel } from "./widgets";
import "./popup.css";

export type DropPlace = "before" | "after";
export type DropMode = "inside" | "outside";
export type ReorderHandler = (dragged: string, target: string, place: DropPlace, mode: DropMode) => void;

export interface PopupViewProps {
  locale: string;
  tt: MessageLookup;
  layout: PopupLayout | null | undefined;
  loading?: boolean;
  preview?: boolean;
  onReorder?: ReorderHandler;
  onOpenApp?: () => void;
  onOpenSettings?: () => void;
  className?: string;
  shellRef?: Ref<HTMLDivElement>;
}

interface DropTarget {
  id: string;
  place: DropPlace;
  mode: DropMode;
}

interface Drag {
  id: string;
  label: string;
  x: number;
  y: number;
  target: DropTarget | null;
}

const DASH = "—";
const ICON_PX: Record<WidgetSize, number> = { s: 14, m: 16, l: 18 };

// The slot or tile under a point, read from the markup's drop attributes.
function targetAt(root: HTMLElement | null, x: number, y: number, dragged: string): DropTarget | null {
  const hit = typeof document.elementFromPoint === "function" ? document.elementFromPoint(x, y) : null;
  if (!root || !hit || !root.contains(hit)) return null;
  let found: DropTarget | null = null;
  const slot = hit.closest<HTMLElement>("[data-slot-id]");
  if (slot) {
    found = {
      id: slot.dataset.slotId!,
      place: slot.dataset.slotPlace as DropPlace,
      mode: slot.dataset.slotMode as DropMode,
    };
  } else {
    const el = hit.closest<HTMLElement>("[data-drop-id]");
    if (el) {
      const r = el.getBoundingClientRect();
      found = {
        id: el.dataset.dropId!,
        place: y < r.top + r.height / 2 ? "before" : "after",
        mode: el.dataset.dropKind === "row" ? "inside" : "outside",
      };
    }
  }
  return found && found.id !== dragged ? found : null;
}

function Meter({ row }: { row: WidgetRow }) {
  if (row.meterKind === "seg") {
    const lit = litSegments(row.meter);
    return (
      <div class="popup-meter popup-seg" data-lit={lit}>
        {Array.from({ length: 10 }, (_, i) => (
          <span class={i < lit ? "popup-seg-cell is-lit" : "popup-seg-cell"} />
        ))}
      </div>
    );
  }
  if (row.meterKind === "bar") {
    return (
      <div class="popup-meter popup-bar">
        <div class="popup-bar-fill" style={{ width: `${barPercent(row.meter)}%` }} />
      </div>
    );
  }
  return null;
}

function Rates({ row }: { row: WidgetRow }) {
  return (
    <div class="popup-rates">
      <span class="popup-rate-up">↑ {row.value}</span>
      <span class="popup-rate-down">↓ {row.sub ?? DASH}</span>
    </div>
  );
}

function IconBox({ id, box, icon }: { id: WidgetRow["id"]; box: WidgetSize; icon: WidgetSize }) {
  return (
    <span class={`popup-icon-box is-size-${box}`}>
      <PopupIcon name={WIDGET_ICONS[id]} size={ICON_PX[icon]} />
    </span>
  );
}

function showSub(sub: string | undefined): sub is string {
  return sub !== undefined && sub !== DASH;
}

export function PopupView({
  locale,
  tt,
  layout,
  loading = false,
  preview = false,
  onReorder,
  onOpenApp,
  onOpenSettings,
  className,
  shellRef,
}: PopupViewProps) {
  const dragOn = preview && onReorder !== undefined;
  const rootRef = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const dragRef = useRef<Drag | null>(null);
  const reorderRef = useRef(onReorder);
  reorderRef.current = onReorder;

  const update = (next: Drag | null) => {
    dragRef.current = next;
    setDrag(next);
  };

  const dragging = drag !== null;
  useEffect(() => {
    if (!dragging) return;
    const move = (e: PointerEvent) => {
      const d = dragRef.current;
      if (!d) return;
      update({ ...d, x: e.clientX, y: e.clientY, target: targetAt(rootRef.current, e.clientX, e.clientY, d.id) ?? d.target });
    };
    const up = (e: PointerEvent) => {
      const d = dragRef.current;
      update(null);
      if (!d) return;
      const t = targetAt(rootRef.current, e.clientX, e.clientY, d.id) ?? d.target;
      if (t && t.id !== d.id) reorderRef.current?.(d.id, t.id, t.place, t.mode);
    };
    const cancel = () => update(null);
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
    window.addEventListener("pointercancel", cancel);
    return () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      window.removeEventListener("pointercancel", cancel);
    };
  }, [dragging]);

  const press = (row: WidgetRow) => (e: PointerEvent) => {
    if (!dragOn || e.button !== 0) return;
    e.preventDefault();
    e.stopPropagation();
    update({ id: row.id, label: tileLabel(locale, row.id), x: e.clientX, y: e.clientY, target: null });
  };

  const slot = (id: string, place: DropPlace, mode: DropMode, pos: string) => {
    if (!drag) return null;
    const t = drag.target;
    const active = t !== null && t.id === id && t.place === place && t.mode === mode;
    return (
      <div
        class={`popup-slot is-${mode}${active ? " is-active" : ""}`}
        data-pos={pos}
        data-slot-id={id}
        data-slot-place={place}
        data-slot-mode={mode}
      />
    );
  };

  const renderCard = (row: WidgetRow) => {
    const label = tileLabel(locale, row.id);
    const compact = isCompactWidget(row.id);
    const hasMeter = row.meterKind !== "none";
    const classes = [
      "popup-block",
      "popup-card",
      `is-${row.span}`,
      `is-size-${row.size}`,
      compact ? "is-compact" : "",
      hasMeter ? "has-meter" : "",
      drag?.id === row.id ? "is-dragging" : "",
    ];
    let body;
    if (compact) {
      body = (
        <div class="popup-card-line">
          <IconBox id={row.id} box={row.size} icon={row.size} />
          {row.id === "network" ? (
            <Rates row={row} />
          ) : (
            <div class="popup-text">
              <span class="popup-label">{label}</span>
              <span class="popup-value">{row.value}</span>
            </div>
          )}
        </div>
      );
    } else {
      const large = row.span === "full" || row.id === "macCharge";
      const side = row.span === "full" || hasMeter;
      body = (
        <>
          <div class={side ? "popup-card-main is-side" : "popup-card-main"}>
            <div class="popup-head">
              <IconBox id={row.id} box={row.size} icon={row.size} />
              <div class="popup-text">
                <span class="popup-label">{label}</span>
                {showSub(row.sub) && <span class="popup-sub">{row.sub}</span>}
              </div>
            </div>
            <span class={large ? "popup-value is-large" : "popup-value"}>{row.value}</span>
          </div>
          <Meter row={row} />
        </>
      );
    }
    return (
      <section
        key={row.id}
        class={classes.filter(Boolean).join(" ")}
        role="group"
        aria-label={label}
        data-drop-id={row.id}
        data-drop-kind="card"
        onPointerDown={press(row)}
      >
        {slot(row.id, "before", "outside", "block-before")}
        {body}
        {slot(row.id, "before", "inside", "card-middle")}
        {slot(row.id, "after", "outside", "block-after")}
      </section>
    );
  };

  const renderStack = (block: Extract<PopupBlock, { kind: "stack" }>) => {
    const size = stackSize(block.rows);
    const first = block.rows[0].id;
    const last = block.rows[block.rows.length - 1].id;
    return (
      <section
        key={`stack-${first}`}
        class={`popup-block popup-stack is-${block.span} is-size-${size}`}
        role="group"
        aria-label="group"
        data-drop-id={first}
        data-drop-kind="stack"
      >
        {slot(first, "before", "outside", "block-before")}
        {block.rows.map((row) => {
          const label = tileLabel(locale, row.id);
          const hasMeter = row.meterKind !== "none";
          const side = block.span === "full" || hasMeter;
          const box = size === "l" ? "l" : row.size;
          return (
            <div
              key={row.id}
              class={`popup-stack-row is-size-${row.size}${hasMeter ? " has-meter" : ""}${drag?.id === row.id ? " is-dragging" : ""}`}
              data-drop-id={row.id}
              data-drop-kind="row"
              onPointerDown={press(row)}
            >
              {slot(row.id, "before", "inside", "row-before")}
              <IconBox id={row.id} box={box} icon={row.size} />
              <div class="popup-row-body">
                {row.id === "network" ? (
                  <Rates row={row} />
                ) : (
                  <>
                    <div class={side ? "popup-row-line is-side" : "popup-row-line"}>
                      <span class="popup-label">{label}</span>
                      <span class={`popup-value is-size-${box}`}>{row.value}</span>
                    </div>
                    {showSub(row.sub) && <span class="popup-sub">{row.sub}</span>}
                  </>
                )}
                <Meter row={row} />
              </div>
              {row.id === last && slot(row.id, "after", "inside", "row-after")}
            </div>
          );
        })}
        {slot(last, "after", "outside", "block-after")}
      </section>
    );
  };

  const blocks = layout?.blocks ?? [];
  let content;
  if (loading) content = <p class="popup-message">{tt("popupLoading")}</p>;
  else if (blocks.length > 0)
    content = <div class="popup-flow">{blocks.map((b) => (b.kind === "card" ? renderCard(b.row) : renderStack(b)))}</div>;
  else content = <p class="popup-message">{tt("popupEmptyWidgets")}</p>;

  const hint = drag?.target ? tt(drag.target.mode === "inside" ? "popupDropInside" : "popupDropOutside") : null;

  return (
    <div
      ref={rootRef}
      class={["popup-root", preview ? "is-preview" : "", drag ? "is-drag-active" : "", className ?? ""].filter(Boolean).join(" ")}
    >
      <div class="popup-shell" ref={shellRef}>
        {content}
        <footer class="popup-footer">
          <button type="button" class="popup-brand" aria-label={tt("popupOpenApp")} disabled={preview} onClick={() => onOpenApp?.()}>
            <span class="popup-brand-chip">
              <PopupIcon name="gauge" size={14} />
            </span>
          </button>
          <button type="button" class="popup-open" disabled={preview} onClick={() => onOpenApp?.()}>
            {tt("popupOpenApp")}
          </button>
          <button type="button" class="popup-gear" aria-label={tt("tabSettings")} disabled={preview} onClick={() => onOpenSettings?.()}>
            <PopupIcon name="gear" size={18} />
          </button>
        </footer>
      </div>
      {drag && (
        <Overlay>
          <div class="popup-ghost" style={{ left: `${drag.x + 12}px`, top: `${drag.y + 12}px` }}>
            <span class="popup-ghost-label">{drag.label}</span>
            {hint && <span class="popup-ghost-hint">{hint}</span>}
          </div>
        </Overlay>
      )}
    </div>
  );
}
