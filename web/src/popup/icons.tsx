// Stroke icons of the popup tiles and footer, on a 24-unit grid.

import type { WidgetId } from "./settings";

export type PopupIconName = "chip" | "board" | "fan" | "battery" | "heart" | "memory" | "drive" | "wifi" | "gauge" | "gear";

const PATHS: Record<PopupIconName, string> = {
  chip: "M8 4h8a4 4 0 0 1 4 4v8a4 4 0 0 1-4 4H8a4 4 0 0 1-4-4V8a4 4 0 0 1 4-4zM9 9h6v6H9zM9 1v3M15 1v3M9 20v3M15 20v3M1 9h3M1 15h3M20 9h3M20 15h3",
  board: "M3 3h18v18H3zM7 7h4v4H7zM15 7v4h2M7 17h10M15 14h2",
  fan: "M12 12c0-4 1-8 4-8s3 4-4 8zM12 12c4 0 8 1 8 4s-4 3-8-4zM12 12c0 4-1 8-4 8s-3-4 4-8zM12 12c-4 0-8-1-8-4s4-3 8 4z",
  battery: "M3 7h15a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1V8a1 1 0 0 1 1-1zM22 10v4M6 10v4M10 10v4",
  heart: "M12 20s-8-4.7-8-10.2A4.4 4.4 0 0 1 12 7a4.4 4.4 0 0 1 8 2.8C20 15.3 12 20 12 20z",
  memory: "M2 7h20v9H2zM6 16v3M10 16v3M14 16v3M18 16v3M6 10v3M10 10v3M14 10v3M18 10v3",
  drive: "M2 13h20v6H2zM5 13l3-8h8l3 8M6 16h.01M10 16h.01",
  wifi: "M2 9a15 15 0 0 1 20 0M5 12.5a10 10 0 0 1 14 0M8.5 16a5 5 0 0 1 7 0M12 19.5h.01",
  gauge: "M4 17a8 8 0 1 1 16 0M12 17l4-5M4 17h2M18 17h2M12 9v2",
  gear: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9 7 7M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1",
};

export const WIDGET_ICONS: Record<WidgetId, PopupIconName> = {
  cpuTemp: "chip",
  gpuTemp: "board",
  fanRpm: "fan",
  macCharge: "battery",
  macHealth: "heart",
  deviceCharge: "battery",
  cpuLoad: "chip",
  gpuLoad: "board",
  memory: "memory",
  storage: "drive",
  network: "wifi",
};

export function PopupIcon({ name, size }: { name: PopupIconName; size: number }) {
  return (
    <svg
      class="popup-icon"
      data-icon={name}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={2.25}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      <path d={PATHS[name]} />
    </svg>
  );
}
