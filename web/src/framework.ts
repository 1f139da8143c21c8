// The page's side of the desktop framework: commands, events, the current
// window and the plugins, over the bridge the framework puts into every page
// before its scripts run.

export type UnlistenFn = () => void;
export type Theme = "light" | "dark";
export interface FrameworkEvent<T> {
  event: string;
  payload: T;
}

interface Bridge {
  label: string;
  // "software" where the web engine composites without a GPU.
  rendering?: string;
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: FrameworkEvent<unknown>) => void): UnlistenFn;
}

declare global {
  interface Window {
    __ORVANITE__?: Bridge;
  }
}

// The event a window's page receives when that window's theme changes.
export const THEME_CHANGED_EVENT = "framework://theme-changed";

function bridge(): Bridge {
  const b = window.__ORVANITE__;
  if (!b) throw new Error("not running inside the desktop framework");
  return b;
}

export function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(command, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}

export async function listen<T>(event: string, handler: (event: FrameworkEvent<T>) => void): Promise<UnlistenFn> {
  return bridge().listen(event, handler as (event: FrameworkEvent<unknown>) => void);
}

export interface CurrentWindow {
  label: string;
  theme(): Promise<Theme>;
  setTheme(theme: Theme | null): Promise<void>;
  startDragging(): Promise<void>;
  hide(): Promise<void>;
  show(): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  setFocus(): Promise<void>;
  onThemeChanged(handler: (event: FrameworkEvent<Theme>) => void): Promise<UnlistenFn>;
}

export function getCurrentWindow(): CurrentWindow {
  const label = bridge().label;
  return {
    label,
    theme: () => invoke<Theme>("plugin:window|theme"),
    setTheme: (theme) => invoke<void>("plugin:window|set_theme", { theme }),
    startDragging: () => invoke<void>("plugin:window|start_dragging"),
    hide: () => invoke<void>("plugin:window|hide"),
    show: () => invoke<void>("plugin:window|show"),
    setSize: (width, height) => invoke<void>("plugin:window|set_size", { width, height }),
    setFocus: () => invoke<void>("plugin:window|set_focus"),
    onThemeChanged: (handler) => listen<Theme>(THEME_CHANGED_EVENT, handler),
  };
}

// Whether the engine composites this page without a GPU, where every frame
// that touches a blurred surface blurs it again on the processor.
export function renderingInSoftware(): boolean {
  return window.__ORVANITE__?.rendering === "software";
}

export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

// The OS locale as a BCP 47 tag, or null when it cannot be read.
export function locale(): Promise<string | null> {
  return invoke<string | null>("plugin:os|locale");
}

export const launchAtLogin = {
  isEnabled: () => invoke<boolean>("plugin:autostart|is_enabled"),
  enable: () => invoke<void>("plugin:autostart|enable"),
  disable: () => invoke<void>("plugin:autostart|disable"),
};

export function relaunch(): Promise<void> {
  return invoke<void>("plugin:process|restart");
}

export function exit(code = 0): Promise<void> {
  return invoke<void>("plugin:process|exit", { code });
}

// The updater. A check gives an update the framework holds until close();
// download events arrive on an event named after a per-call id.
export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  currentVersion: string;
  version: string;
  date: string;
  body: string;
  rawJson: unknown;
  download(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  install(): Promise<void>;
  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void>;
  close(): Promise<void>;
}

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string;
  body: string;
  rawJson: unknown;
}

export const UPDATER_DOWNLOAD_EVENT_PREFIX = "updater://download/";
let nextDownloadId = 1;

async function withDownloadEvents(
  command: string,
  rid: number,
  onEvent: ((event: DownloadEvent) => void) | undefined,
): Promise<void> {
  if (!onEvent) return invoke<void>(command, { rid });
  const id = `${Date.now()}-${nextDownloadId++}`;
  const unlisten = await listen<DownloadEvent>(UPDATER_DOWNLOAD_EVENT_PREFIX + id, (e) => onEvent(e.payload));
  try {
    await invoke<void>(command, { rid, onEvent: id });
  } finally {
    unlisten();
  }
}

export async function checkForUpdates(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check");
  if (!meta) return null;
  const { rid, ...fields } = meta;
  return {
    ...fields,
    download: (onEvent) => withDownloadEvents("plugin:updater|download", rid, onEvent),
    install: () => invoke<void>("plugin:updater|install", { rid }),
    downloadAndInstall: (onEvent) => withDownloadEvents("plugin:updater|download_and_install", rid, onEvent),
    close: () => invoke<void>("plugin:resources|close", { rid }),
  };
}
