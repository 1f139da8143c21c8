// jsdom has no pointer events: no PointerEvent (testing-library then sends
// plain events without button or coordinates) and no onpointer* properties
// (Preact then listens for "PointerDown" instead of "pointerdown").
if (typeof window.PointerEvent === "undefined") {
  class PointerEventShim extends MouseEvent {
    pointerId: number;
    constructor(type: string, init: PointerEventInit = {}) {
      super(type, init);
      this.pointerId = init.pointerId ?? 1;
    }
  }
  (window as unknown as { PointerEvent: unknown }).PointerEvent = PointerEventShim;
  for (const name of ["onpointerdown", "onpointermove", "onpointerup", "onpointercancel"]) {
    if (!(name in HTMLElement.prototype)) {
      Object.defineProperty(HTMLElement.prototype, name, { value: null, writable: true, configurable: true });
    }
  }
}
export {};
