// Display pieces shared by the This Mac and Devices views.

import type { ComponentChildren } from "preact";

import { Icon } from "../app/controls";
import { DASH, formatPercent } from "../app/format";
import type { AppleDevice, BatteryInfo, ConnectionKind, DeviceKind } from "../app/types";
import type { MessageKey, Translate } from "../i18n/messages";

export function Row({ label, value, class: cls }: { label: ComponentChildren; value: ComponentChildren; class?: string }) {
  return (
    <div class={cls ? `row ${cls}` : "row"}>
      <span class="row-label">{label}</span>
      <span class="row-value">{value}</span>
    </div>
  );
}

function clampPercent(v: number | null | undefined): number {
  if (v === null || v === undefined || Number.isNaN(v)) return 0;
  return Math.min(100, Math.max(0, v));
}

export function Meter({ value }: { value: number | null | undefined }) {
  return (
    <div class="meter">
      <div class="meter-fill" style={{ width: `${clampPercent(value)}%` }} />
    </div>
  );
}

export type BatteryLevel = "unknown" | "critical" | "warn" | "healthy";

export function batteryLevel(percent: number | null | undefined): BatteryLevel {
  if (percent === null || percent === undefined || Number.isNaN(percent)) return "unknown";
  const p = clampPercent(percent);
  return p <= 20 ? "critical" : p <= 40 ? "warn" : "healthy";
}

export function BatteryGlyph({ percent, charging }: { percent: number | null | undefined; charging: boolean }) {
  const level = batteryLevel(percent);
  const known = level !== "unknown";
  const f = clampPercent(percent);
  const full = charging && known && f === 100;
  const text = known ? `${Math.round(f)}%` : DASH;
  const cls = ["battery-viz", `is-${level}`, charging ? "is-charging" : "", full ? "is-charge-full" : ""]
    .filter(Boolean)
    .join(" ");
  return (
    <div class={cls} role="img" aria-label={text}>
      <div class="battery-body">
        <div class="battery-fill" style={{ width: `${known ? f : 0}%` }} />
        <div class="battery-label">
          <span class="battery-pill">{text}</span>
          {charging && (
            <span class="battery-bolt" title={full ? "charged" : "charging"}>
              <Icon name="bolt" size={16} />
            </span>
          )}
        </div>
      </div>
      <div class="battery-cap" />
    </div>
  );
}

export function fanMarkerPercent(min: number, current: number, max: number): number {
  return Math.min(100, Math.max(0, ((current - min) / Math.max(1, max - min)) * 100));
}

export function FanRpmGauge(props: {
  name: string;
  min: number;
  current: number;
  max: number;
  minLabel: string;
  currentLabel: string;
  maxLabel: string;
}) {
  const { name, min, current, max } = props;
  const groupName = `${name} RPM`;
  const chip = (cls: string, label: string, value: number) => (
    <div class={`fan-chip ${cls}`}>
      <span class="fan-chip-label">{label}</span>
      <span class="fan-chip-value">{String(Math.round(value))}</span>
    </div>
  );
  return (
    <div class="fan-gauge">
      <div class="fan-name">{name}</div>
      <div class="fan-chips" role="group" aria-label={groupName}>
        {chip("fan-chip-min", props.minLabel, min)}
        {chip("fan-chip-current", props.currentLabel, current)}
        {chip("fan-chip-max", props.maxLabel, max)}
      </div>
      <div
        class="fan-track"
        role="meter"
        aria-label={groupName}
        aria-valuemin={min}
        aria-valuemax={max}
        aria-valuenow={current}
      >
        {/* A lane as wide as the track carries the marker: moving it is a
            transform, which the compositor does without painting. */}
        <div class="fan-marker-clip">
          <div class="fan-marker-lane" style={{ transform: `translateX(${fanMarkerPercent(min, current, max)}%)` }}>
            <div class="fan-marker" />
          </div>
        </div>
      </div>
    </div>
  );
}

export const KIND_LABELS: Record<DeviceKind, MessageKey> = {
  mac: "kindMac",
  iphone: "kindIphone",
  ipad: "kindIpad",
  watch: "kindWatch",
  airpods: "kindAirpods",
  headphones: "kindHeadphones",
  mouse: "kindMouse",
  keyboard: "kindKeyboard",
  trackpad: "kindTrackpad",
  pencil: "kindPencil",
  unknown: "kindUnknown",
};

export const CONNECTION_LABELS: Record<ConnectionKind, MessageKey> = {
  local: "connLocal",
  usb: "connUsb",
  bluetooth: "connBluetooth",
  continuity: "connContinuity",
};

function present<T>(v: T | null | undefined): v is T {
  return v !== null && v !== undefined;
}

function chargeText(p: number | null | undefined, charging: boolean): string {
  if (!charging) return formatPercent(p);
  return present(p) ? `${formatPercent(p)} CHG` : "CHG";
}

function Side(props: { label: string; percent: number | null | undefined; charging: boolean; viz: boolean }) {
  const { percent, charging, viz } = props;
  return (
    <div class="device-side">
      <Row label={props.label} value={chargeText(percent, charging)} />
      {present(percent) && (viz ? <BatteryGlyph percent={percent} charging={charging} /> : <Meter value={percent} />)}
    </div>
  );
}

const USB_HINT_KINDS: DeviceKind[] = ["iphone", "ipad", "watch"];

export function DeviceCard({ device, tt, showBatteryViz }: { device: AppleDevice; tt: Translate; showBatteryViz: boolean }) {
  const b: BatteryInfo | null = device.battery;
  const charging = b?.isCharging ?? false;
  const hasLeft = !!b && (present(b.leftPercent) || b.leftIsCharging === true);
  const hasRight = !!b && (present(b.rightPercent) || b.rightIsCharging === true);
  const buds = hasLeft || hasRight;
  const hasCase = !!b && (present(b.casePercent) || b.caseIsCharging === true);
  const main = !!b && present(b.chargePercent) && !buds;
  const budFallback = !!b && !present(b.leftIsCharging) && !present(b.rightIsCharging) ? charging : false;
  const kindLabel = tt(KIND_LABELS[device.kind] ?? "kindUnknown");
  const connLabel = tt(CONNECTION_LABELS[device.connection]);

  return (
    <section class="device-card">
      <div class="device-head">
        <span class="device-kind-icon">
          <Icon name={device.kind} size={16} title={kindLabel} />
        </span>
        <div class="device-titles">
          <div class="device-name">{device.name}</div>
          <div class="device-kind">{kindLabel}</div>
        </div>
      </div>
      {device.model !== null && device.model !== undefined && <Row label={tt("model")} value={device.model} />}
      <Row
        label={tt("connection")}
        value={
          <span class="device-conn">
            <Icon name={device.connection} size={14} /> {connLabel}
          </span>
        }
      />
      {b && buds && (
        <div class="device-buds" role="group" aria-label={tt("batteryCharge")}>
          {hasLeft && (
            <Side
              label={tt("budLeft")}
              percent={b.leftPercent}
              charging={b.leftIsCharging ?? budFallback}
              viz={showBatteryViz}
            />
          )}
          {hasRight && (
            <Side
              label={tt("budRight")}
              percent={b.rightPercent}
              charging={b.rightIsCharging ?? budFallback}
              viz={showBatteryViz}
            />
          )}
        </div>
      )}
      {b && hasCase && (
        <div class="device-case">
          <Side label={tt("budCase")} percent={b.casePercent} charging={b.caseIsCharging ?? charging} viz={showBatteryViz} />
        </div>
      )}
      {b && main && (
        <div class="device-main">
          <Row label={tt("batteryCharge")} value={formatPercent(b.chargePercent) + (charging ? " CHG" : "")} />
          {showBatteryViz ? <BatteryGlyph percent={b.chargePercent} charging={charging} /> : <Meter value={b.chargePercent} />}
        </div>
      )}
      {!b && (
        <>
          <Row label={tt("batteryCharge")} value={tt("batteryUnavailable")} />
          {device.connection === "usb" && USB_HINT_KINDS.includes(device.kind) && (
            <div class="device-hint">{tt("usbBatteryHint")}</div>
          )}
        </>
      )}
    </section>
  );
}
