// Small records for view tests. The host comes from the simulated laptop's
// collector output (snapshot.json); tests change only what they exercise.

import type { AppleDevice, BatteryInfo, SystemSnapshot } from "../app/types";
import host from "./snapshot.json";

export function battery(over: Partial<BatteryInfo> = {}): BatteryInfo {
  return {
    chargePercent: null,
    chargeMah: null,
    fullChargeCapacityMah: null,
    designCapacityMah: null,
    healthPercent: null,
    cycleCount: null,
    temperatureC: null,
    isCharging: false,
    isConnected: false,
    externalConnected: false,
    wattageMw: null,
    voltageMv: null,
    amperageMa: null,
    adapterName: null,
    adapterManufacturer: null,
    adapterDescription: null,
    adapterWatts: null,
    adapterVoltageMv: null,
    adapterCurrentMa: null,
    adapterPowerW: null,
    systemPowerW: null,
    timeToFullMin: null,
    timeToEmptyMin: null,
    manufactureDate: null,
    leftPercent: null,
    rightPercent: null,
    casePercent: null,
    leftIsCharging: null,
    rightIsCharging: null,
    caseIsCharging: null,
    ...over,
  };
}

export function device(over: Partial<AppleDevice> = {}): AppleDevice {
  return {
    id: "bt:aa-bb-cc-dd-ee-ff",
    name: "Magic Mouse",
    kind: "mouse",
    model: null,
    connection: "bluetooth",
    battery: null,
    lastSeen: "2026-12-16T10:00:00+00:00",
    ...over,
  };
}

export function snapshot(over: Partial<SystemSnapshot["host"]> = {}, devices: AppleDevice[] = []): SystemSnapshot {
  const h = structuredClone(host) as unknown as SystemSnapshot["host"];
  return { host: { ...h, ...over }, devices, polledAt: "2026-12-16T10:00:00.000+00:00" };
}
