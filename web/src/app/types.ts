// The records the native side sends and stores, as the page reads them.

export type FanMode = "auto" | "manual";
export type DeviceKind =
  | "mac"
  | "iphone"
  | "ipad"
  | "watch"
  | "airpods"
  | "headphones"
  | "mouse"
  | "keyboard"
  | "trackpad"
  | "pencil"
  | "unknown";
export type ConnectionKind = "local" | "usb" | "bluetooth" | "continuity";
export type TrayMetric =
  | "macCharge"
  | "macHealth"
  | "fanRpm"
  | "cpuTemp"
  | "gpuTemp"
  | "deviceCharge"
  | "cpuLoad"
  | "gpuLoad"
  | "memory"
  | "storage"
  | "network";
export type FanControlPref = "auto" | "fullPower";
export type DesignTheme = "glass" | "densePro" | "refined" | "soft" | "pulse";
export type AppearanceMode = "system" | "dark" | "light";
export type LocalePreference = "auto" | "en" | "tr";
export type TemperatureUnit = "celsius" | "fahrenheit";
export type BatteryDigitColor = "auto" | "light" | "dark";

export interface BatteryInfo {
  chargePercent: number | null;
  chargeMah: number | null;
  fullChargeCapacityMah: number | null;
  designCapacityMah: number | null;
  healthPercent: number | null;
  cycleCount: number | null;
  temperatureC: number | null;
  isCharging: boolean;
  isConnected: boolean;
  externalConnected: boolean;
  wattageMw: number | null;
  voltageMv: number | null;
  amperageMa: number | null;
  adapterName: string | null;
  adapterManufacturer: string | null;
  adapterDescription: string | null;
  adapterWatts: number | null;
  adapterVoltageMv: number | null;
  adapterCurrentMa: number | null;
  adapterPowerW: number | null;
  systemPowerW: number | null;
  timeToFullMin: number | null;
  timeToEmptyMin: number | null;
  manufactureDate: string | null;
  leftPercent: number | null;
  rightPercent: number | null;
  casePercent: number | null;
  leftIsCharging: boolean | null;
  rightIsCharging: boolean | null;
  caseIsCharging: boolean | null;
}

export interface FanInfo {
  id: number;
  name: string;
  currentRpm: number;
  minRpm: number;
  maxRpm: number;
  targetRpm: number | null;
  mode: FanMode;
}

export interface TempSensor {
  key: string;
  name: string;
  group: string;
  celsius: number;
}

export interface HostSnapshot {
  hostname: string;
  model: string;
  modelId: string;
  battery: BatteryInfo;
  fans: FanInfo[];
  temperatures: TempSensor[];
  cpuLoad: { percent: number };
  gpuLoad: { percent: number } | null;
  memory: { usedBytes: number; totalBytes: number; percent: number };
  storage: { usedBytes: number; totalBytes: number; percent: number; name: string | null };
  network: { downBps: number; upBps: number };
}

export interface AppleDevice {
  id: string;
  name: string;
  kind: DeviceKind;
  model: string | null;
  connection: ConnectionKind;
  battery: BatteryInfo | null;
  lastSeen: string;
}

export interface SystemSnapshot {
  host: HostSnapshot;
  devices: AppleDevice[];
  polledAt: string;
}

export interface TraySettings {
  showIcon: boolean;
  showAppIcon: boolean;
  metrics: TrayMetric[];
  separator: string;
  fontFamily: string;
  fontSizePt: number;
  batteryIconSizePt: number;
  batteryDigitSizePt: number;
  batteryDigitColor: BatteryDigitColor;
  showBatteryPercent: boolean;
  temperatureUnit: TemperatureUnit;
}

export interface PopupSettings {
  order: TrayMetric[];
  hidden: TrayMetric[];
  widgets: TrayMetric[];
  sizes: Partial<Record<TrayMetric, string>>;
  spans: Partial<Record<TrayMetric, string>>;
  groups: Partial<Record<TrayMetric, string>>;
}

export interface AppSettings {
  locale: LocalePreference;
  launchAtLogin: boolean;
  pollIntervalMs: number;
  tray: TraySettings;
  checkUpdatesOnLaunch: boolean;
  design: DesignTheme;
  appearance: AppearanceMode;
  accentColor: string;
  softGlass: boolean;
  fanModes: Record<string, FanControlPref>;
  usageDataEnabled: boolean;
  popup: PopupSettings;
}

export const TRAY_METRICS: readonly TrayMetric[] = [
  "macCharge",
  "macHealth",
  "fanRpm",
  "cpuTemp",
  "gpuTemp",
  "deviceCharge",
  "cpuLoad",
  "gpuLoad",
  "memory",
  "storage",
  "network",
];
