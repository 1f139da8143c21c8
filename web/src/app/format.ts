// Value formatters shared by every view. "—" stands for an absent value.

export const DASH = "\u2014";
const MINUS = "\u2212";

type Num = number | null | undefined;

function absent(v: Num): v is null | undefined {
  return v === null || v === undefined || Number.isNaN(v);
}

function signed(v: number, digits: number): string {
  const sign = v > 0 ? "+" : v < 0 ? MINUS : "";
  return sign + Math.abs(v).toFixed(digits);
}

export function formatPercent(v: Num): string {
  return absent(v) ? DASH : `${Math.round(v)}%`;
}

export function formatPercent1(v: Num): string {
  return absent(v) ? DASH : `${v.toFixed(1)}%`;
}

export function formatMah(v: Num): string {
  return absent(v) ? DASH : `${new Intl.NumberFormat().format(v)} mAh`;
}

export function formatSignedWatts(mw: Num): string {
  return absent(mw) ? DASH : `${signed(mw / 1000, 1)} W`;
}

export function formatWatts(w: Num, decimals = 1): string {
  return absent(w) ? DASH : `${w.toFixed(decimals)} W`;
}

export function formatPowerDelta(a: Num, b: Num): string {
  return absent(a) || absent(b) ? DASH : `${signed(a - b, 1)} W`;
}

export function formatVolts(mv: Num): string {
  return absent(mv) ? DASH : `${(mv / 1000).toFixed(2)} V`;
}

export function formatSignedAmps(ma: Num): string {
  return absent(ma) ? DASH : `${signed(ma / 1000, 2)} A`;
}

export function formatMinutes(minutes: Num): string {
  if (absent(minutes)) return DASH;
  const h = Math.floor(minutes / 60);
  const m = minutes - h * 60;
  return h === 0 ? `${m} dk` : `${h} sa ${String(m).padStart(2, "0")} dk`;
}

export function formatTemperature(celsius: Num, unit?: string, decimals = 1): string {
  if (absent(celsius)) return DASH;
  const f = unit === "fahrenheit";
  const v = f ? (celsius * 9) / 5 + 32 : celsius;
  return `${v.toFixed(decimals)} ${f ? "°F" : "°C"}`;
}

const BYTE_UNITS = ["B", "KiB", "MiB", "GiB", "TiB"];

export function formatBytes(bytes: Num): string {
  if (absent(bytes) || bytes < 0 || !Number.isFinite(bytes)) return DASH;
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < BYTE_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return u === 0 ? `${Math.trunc(v)} B` : `${v.toFixed(1)} ${BYTE_UNITS[u]}`;
}

const RATE_UNITS = ["B/s", "KB/s", "MB/s", "GB/s"];

export function formatRate(bps: Num): string {
  if (absent(bps) || !Number.isFinite(bps)) return DASH;
  let v = bps;
  let u = 0;
  while (v >= 1000 && u < RATE_UNITS.length - 1) {
    v /= 1000;
    u++;
  }
  return `${v < 10 ? v.toFixed(1) : Math.round(v)} ${RATE_UNITS[u]}`;
}
