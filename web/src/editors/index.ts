export { PopupEditor } from "./PopupEditor";
export { TrayEditor, moveMetric, trayChips } from "./TrayEditor";
export { batteryChip, trayPreviewRate, trayPreviewText } from "./trayPreview";
