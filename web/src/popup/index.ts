export { PopupApp, createHeightReporter, popupLayoutInputs } from "./PopupApp";
export { PopupView } from "./PopupView";
export type { DropMode, DropPlace, PopupViewProps, ReorderHandler } from "./PopupView";
export { PopupIcon, WIDGET_ICONS } from "./icons";
export * from "./settings";
export * from "./widgets";
