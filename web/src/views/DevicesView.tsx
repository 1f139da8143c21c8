// The "Devices" tab: one card per discovered Apple device.

import type { ViewProps } from "../app/viewProps";
import { DeviceCard } from "./pieces";

export function DevicesView({ snapshot, tt, showBatteryViz }: ViewProps & { showBatteryViz: boolean }) {
  const devices = snapshot?.devices ?? [];
  if (devices.length === 0) {
    return (
      <div class="devices-empty">
        <div class="devices-empty-title">{tt("noDevices")}</div>
        <div class="muted">{tt("noDevicesHint")}</div>
      </div>
    );
  }
  return (
    <div class="devices-view">
      {devices.map((d) => (
        <DeviceCard key={d.id} device={d} tt={tt} showBatteryViz={showBatteryViz} />
      ))}
    </div>
  );
}
