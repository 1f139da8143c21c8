// The shared select box and the stroke icons.

import type { ComponentChildren, JSX } from "preact";

type SelectProps = Omit<JSX.SelectHTMLAttributes<HTMLSelectElement>, "class" | "className"> & {
  compact?: boolean;
  class?: string;
  className?: string;
  children?: ComponentChildren;
};

export function Select({ compact, class: cls, className, disabled, children, ...rest }: SelectProps) {
  const wrap = compact ? "orv-select-wrap orv-select-wrap--compact" : "orv-select-wrap";
  const select = ["orv-select", "no-drag", compact ? "orv-select--compact" : "", cls ?? "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  return (
    <span class={wrap} data-no-drag="" data-disabled={disabled ? "1" : undefined}>
      <select class={select} disabled={disabled} {...rest}>
        {children}
      </select>
    </span>
  );
}

// Stroke drawings on a 16 x 16 box; entries marked filled are solid shapes.
const STROKES: Record<string, string> = {
  mac: "M3 3.5h10v7H3z M1.5 12.5h13",
  iphone: "M5 1.5h6a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1v-11a1 1 0 0 1 1-1z M7 12.5h2",
  ipad: "M3.5 1.5h9a1 1 0 0 1 1 1v11a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1v-11a1 1 0 0 1 1-1z M7.5 12.5h1",
  watch:
    "M6 4h4a1.5 1.5 0 0 1 1.5 1.5v5A1.5 1.5 0 0 1 10 12H6a1.5 1.5 0 0 1-1.5-1.5v-5A1.5 1.5 0 0 1 6 4z M6 4l.5-2.5h3L10 4 M6 12l.5 2.5h3L10 12",
  airpods: "M4.5 2.5a2 2 0 0 1 2 2v1.5a2 2 0 0 1-1 1.7V13.5H4.5V2.5z M11.5 2.5a2 2 0 0 0-2 2v1.5a2 2 0 0 0 1 1.7V13.5h1V2.5z",
  headphones: "M2.5 10V8a5.5 5.5 0 0 1 11 0v2 M2.5 10h2v4h-2z M11.5 10h2v4h-2z",
  mouse: "M8 1.5a3.5 3.5 0 0 1 3.5 3.5v6a3.5 3.5 0 0 1-7 0V5A3.5 3.5 0 0 1 8 1.5z M8 4v2",
  keyboard: "M2 4h12a.5.5 0 0 1 .5.5v7a.5.5 0 0 1-.5.5H2a.5.5 0 0 1-.5-.5v-7A.5.5 0 0 1 2 4z M4 6.5h1 M7.5 6.5h1 M11 6.5h1 M5 9.5h6",
  trackpad: "M3 2.5h10a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1z",
  pencil: "M11 2.5l2.5 2.5-8 8H3v-2.5z M9.5 4l2.5 2.5",
  usb: "M8 14.5V2 M6 4l2-2 2 2 M8 10.5l-3-2V7 M8 8.5l3-2V5 M4.5 7h1 M10.5 5h1",
  bluetooth: "M4.5 5l7 6L8 14V2l3.5 3-7 6",
  continuity: "M2.5 7a7.5 7.5 0 0 1 11 0 M4.5 9.2a4.5 4.5 0 0 1 7 0 M8 12.5v.1",
  local: "M2.5 7.5 8 3l5.5 4.5V13h-11z M6.5 13V10h3v3",
  cpu: "M4.5 4.5h7v7h-7z M6.5 6.5h3v3h-3z M6 1.5v3 M10 1.5v3 M6 11.5v3 M10 11.5v3 M1.5 6h3 M1.5 10h3 M11.5 6h3 M11.5 10h3",
  gpu: "M1.5 4h13v8h-13z M6 8a2 2 0 1 0 4 0 2 2 0 1 0-4 0 M3.5 12v2 M6 12v2",
  fan: "M8 8a1 1 0 1 0 0 .01 M8 7C7 5 7 2.5 9 2.5s1.5 3-1 4.5 M9 8c2-1 4.5-1 4.5 1s-3 1.5-4.5-1 M7 8.8c-1 2-2.5 4-4 3s-.5-3.5 4-3",
  battery: "M2.5 5h10a1 1 0 0 1 1 1v4a1 1 0 0 1-1 1h-10a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1z M15 7v2 M3.5 7v2",
  health: "M8 13.5S2 10 2 6a3 3 0 0 1 6-1 3 3 0 0 1 6 1c0 4-6 7.5-6 7.5z",
  gauge: "M2.5 11a5.5 5.5 0 1 1 11 0 M8 11l2.5-3.5",
  gear: "M8 6a2 2 0 1 0 0 4 2 2 0 1 0 0-4 M8 1.5v2 M8 12.5v2 M1.5 8h2 M12.5 8h2 M3.4 3.4l1.4 1.4 M11.2 11.2l1.4 1.4 M3.4 12.6l1.4-1.4 M11.2 4.8l1.4-1.4",
  unknown: "M8 1.5a6.5 6.5 0 1 0 0 13 6.5 6.5 0 1 0 0-13 M6.3 6.2a1.8 1.8 0 1 1 2.6 1.6c-.6.3-.9.7-.9 1.3v.4 M8 11.3v.1",
};

const FILLED: Record<string, string> = {
  bolt: "M9.2 1.2 3.8 9h3.4L6.2 14.8 12.2 7H8.8l1.6-5.8z",
  arrowUp: "M8 1.5l5 6H9.5v7h-3v-7H3z",
  arrowDown: "M8 14.5l5-6H9.5v-7h-3v7H3z",
};

export interface IconProps {
  name: string;
  size?: number;
  title?: string;
  class?: string;
}

export function Icon({ name, size = 14, title, class: cls }: IconProps) {
  const filled = FILLED[name];
  const a11y = title ? { role: "img" as const, "aria-label": title } : { "aria-hidden": "true" as const };
  return (
    <svg
      class={cls ? `orv-icon ${cls}` : "orv-icon"}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      {...a11y}
    >
      {title && <title>{title}</title>}
      {filled ? <path d={filled} fill="currentColor" stroke="none" /> : <path d={STROKES[name] ?? STROKES.unknown} />}
    </svg>
  );
}
