// The Popup tab: the popup's own renderer as a live preview with dragging,
// and a list of every widget with its switches.

import { useMemo, useRef, useState } from "preact/hooks";

import type { TrayMetric } from "../app/types";
import type { EditorProps } from "../app/viewProps";
import { PopupIcon, WIDGET_ICONS } from "../popup/icons";
import { PopupView } from "../popup/PopupView";
import type { WidgetSize, WidgetSpan } from "../popup/settings";
import { isWidgetId } from "../popup/settings";
import { buildPopupLayout, effectiveWidgetSize, effectiveWidgetSpan, groupName } from "../popup/widgets";
import type { PopupEdit } from "./popupMoves";
import { joinPrevious, leaveGroup, listDrop, metricLabelKey, popupWork, previewDrop, toggleHidden, withPopupEdit } from "./popupMoves";
import "./editors.css";

const SIZES: { size: WidgetSize; label: string }[] = [
  { size: "s", label: "S" },
  { size: "m", label: "M" },
  { size: "l", label: "L" },
];

export function PopupEditor({ settings, snapshot, locale, tt, onPersist }: EditorProps) {
  const [listDrag, setListDrag] = useState<TrayMetric | null>(null);
  // The running list drag as the drag events see it: set at once, without
  // waiting for the next render, which may come after the first events.
  const dragging = useRef<TrayMetric | null>(null);
  const work = popupWork(settings);
  const startListDrag = (id: TrayMetric | null) => {
    dragging.current = id;
    setListDrag(id);
  };
  // The engine takes the answer to dragenter as the drop effect until the
  // next dragover, so a release right as the pointer reaches a row drops
  // only when dragenter was accepted as well.
  const acceptListDrag = (e: DragEvent) => {
    if (dragging.current !== null) e.preventDefault();
  };

  const layout = useMemo(
    () => (snapshot ? buildPopupLayout(snapshot, work.unit, work.visible, tt, work.sizes, work.spans, work.groups) : null),
    [snapshot, settings, tt],
  );

  const save = (edit: PopupEdit | null) => {
    if (edit) onPersist(withPopupEdit(settings, work, edit));
  };

  const onReorder = (dragged: string, target: string, place: "before" | "after", mode: "inside" | "outside") => {
    if (isWidgetId(dragged) && isWidgetId(target)) save(previewDrop(work, dragged, target, place, mode));
  };

  const pressed = (on: boolean) => (on ? "editor-chip is-on" : "editor-chip");

  return (
    <div class="editor-tab popup-editor">
      <section class="panel editor-preview-panel" aria-label={tt("popupPreview")}>
        <h3 class="panel-title">{tt("popupPreview")}</h3>
        <p class="hint muted">{tt("popupWidgetsHint")}</p>
        <PopupView locale={locale} tt={tt} layout={layout} loading={!snapshot} preview onReorder={onReorder} className="popup-editor-preview" />
      </section>
      <section class="panel editor-list-panel" aria-label={tt("popupWidgets")}>
        <h3 class="panel-title">{tt("popupWidgets")}</h3>
        <p class="hint muted">{tt("popupDragHint")}</p>
        <ul class="editor-list">
          {work.order.map((id) => {
            const isHidden = work.hidden.includes(id);
            const grouped = groupName(id, work.groups) !== "";
            const span: WidgetSpan = effectiveWidgetSpan(id, work.spans);
            const size = effectiveWidgetSize(id, work.sizes);
            const setSpan = (s: WidgetSpan) => save({ spans: { ...work.spans, [id]: s } });
            const label = tt(metricLabelKey(id));
            return (
              <li
                key={id}
                class={["editor-row", isHidden ? "is-hidden" : "", grouped ? "has-group" : "", listDrag === id ? "is-dragging" : ""].filter(Boolean).join(" ")}
                data-id={id}
                onDragEnter={acceptListDrag}
                onDragOver={acceptListDrag}
                onDrop={(e) => {
                  const recorded = dragging.current;
                  if (recorded === null) return;
                  e.preventDefault();
                  const source = e.dataTransfer?.getData("text/plain") || recorded;
                  startListDrag(null);
                  if (isWidgetId(source)) save(listDrop(work, source, id));
                }}
              >
                <span
                  class="editor-handle"
                  draggable
                  title={tt("popupDragHint")}
                  onDragStart={(e) => {
                    startListDrag(id);
                    if (e.dataTransfer) {
                      e.dataTransfer.setData("text/plain", id);
                      e.dataTransfer.effectAllowed = "move";
                    }
                  }}
                  onDragEnd={() => startListDrag(null)}
                >
                  ::
                </span>
                <span class="editor-glyph">
                  <PopupIcon name={WIDGET_ICONS[id]} size={16} />
                </span>
                <label class="editor-name">
                  <input type="checkbox" checked={!isHidden} onChange={() => save(toggleHidden(work, id))} />
                  <span>{label}</span>
                </label>
                <span class="editor-buttons" role="group" aria-label={tt("popupGroup")}>
                  <button type="button" class={pressed(grouped)} aria-pressed={grouped} title={tt("popupGroupJoin")} disabled={isHidden} onClick={() => save(joinPrevious(work, id))}>
                    {tt("popupGroupJoinShort")}
                  </button>
                  <button type="button" class="editor-chip" title={tt("popupGroupLeave")} disabled={!grouped} onClick={() => save(leaveGroup(work, id))}>
                    {tt("popupGroupLeaveShort")}
                  </button>
                </span>
                <span class="editor-buttons" role="group" aria-label={tt("popupSpan")}>
                  <button type="button" class={pressed(span === "half")} aria-pressed={span === "half"} title={tt("popupSpanHalf")} onClick={() => setSpan("half")}>
                    2
                  </button>
                  <button type="button" class={pressed(span === "full")} aria-pressed={span === "full"} title={tt("popupSpanFull")} onClick={() => setSpan("full")}>
                    1
                  </button>
                </span>
                <span class="editor-buttons" role="group" aria-label={tt("popupSize")}>
                  {SIZES.map((s) => (
                    <button
                      type="button"
                      class={pressed(size === s.size)}
                      aria-pressed={size === s.size}
                      onClick={() => save({ sizes: { ...work.sizes, [id]: s.size } })}
                    >
                      {s.label}
                    </button>
                  ))}
                </span>
              </li>
            );
          })}
        </ul>
      </section>
    </div>
  );
}
