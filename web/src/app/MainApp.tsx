// The root of the main window: start-up, events, title bar and tabs, theme
// following, and the persist path every view saves through.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";

import { getCurrentWindow, getVersion, invoke, launchAtLogin, listen, locale as osLocale } from "../framework";
import type { Theme, UnlistenFn } from "../framework";
import { resolveLanguage, translate, type MessageKey, type Translate } from "../i18n/messages";
import { latestWhenVisible } from "../latestWhenVisible";
import { OverlayHost } from "../overlay";
import { DevicesView } from "../views/DevicesView";
import { MacView } from "../views/MacView";
import { SettingsView } from "../views/SettingsView";
import { normalizeAccent, normalizeAppSettings, defaultSettings } from "./settings";
import { PopupEditor, TrayEditor, useUpdateChrome, type UpdateControls } from "./slots";
import type { AppSettings, FanControlPref, SystemSnapshot } from "./types";
import type { ViewProps } from "./viewProps";

export type Tab = "mac" | "devices" | "popup" | "tray" | "settings";

const TABS: { id: Tab; label: MessageKey }[] = [
  { id: "mac", label: "tabMac" },
  { id: "devices", label: "tabDevices" },
  { id: "popup", label: "tabPopup" },
  { id: "tray", label: "tabTray" },
  { id: "settings", label: "tabSettings" },
];

export const FROST_KEY = "orvanite.frostGlobal";
const DARK_QUERY = "(prefers-color-scheme: dark)";
const NO_DRAG = "button,a,input,select,textarea,label,[data-no-drag],.no-drag,.tab";

export function mediaTheme(): Theme {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches ? "dark" : "light";
}

// Normalises, shows at once, saves, shows what was stored, then brings the
// login item in line with it. Resolves to the stored settings, or null when
// the save failed (the normalised settings then stay shown).
export async function persistSettings(
  next: unknown,
  show: (settings: AppSettings) => void,
): Promise<AppSettings | null> {
  const n = normalizeAppSettings(next);
  show(n);
  let stored: AppSettings;
  try {
    stored = normalizeAppSettings(await invoke<AppSettings>("save_settings", { settings: n }));
  } catch {
    return null;
  }
  show(stored);
  try {
    const enabled = await launchAtLogin.isEnabled();
    if (stored.launchAtLogin && !enabled) await launchAtLogin.enable();
    else if (!stored.launchAtLogin && enabled) await launchAtLogin.disable();
  } catch {
    // The login item stays as it was.
  }
  return stored;
}

// One-time switch of the glass design to its glass effect, for settings
// stored before the effect was on by default.
export function migrateGlass(s: AppSettings): AppSettings {
  let storage: Storage;
  try {
    storage = window.localStorage;
    if (!storage || storage.getItem(FROST_KEY) !== null) return s;
  } catch {
    return s;
  }
  try {
    storage.setItem(FROST_KEY, "1");
  } catch {
    // Storage refused the key; the migration still applies this time.
  }
  if (s.design !== "glass" || s.softGlass) return s;
  const migrated = { ...s, softGlass: true };
  invoke("save_settings", { settings: migrated }).catch(() => {});
  return migrated;
}

export function withFanModes(
  settings: AppSettings,
  fanIds: number[],
  mode: FanControlPref,
): AppSettings {
  const fanModes = { ...settings.fanModes };
  for (const id of fanIds) fanModes[String(id)] = mode;
  return { ...settings, fanModes };
}

function subscribe<T>(event: string, handler: (payload: T) => void): () => void {
  let stopped = false;
  let unlisten: UnlistenFn | null = null;
  listen<T>(event, (e) => handler(e.payload)).then(
    (u) => {
      if (stopped) u();
      else unlisten = u;
    },
    () => {},
  );
  return () => {
    stopped = true;
    unlisten?.();
  };
}

function onTitlebarMouseDown(e: MouseEvent) {
  if (e.button !== 0) return;
  const target = e.target as Element | null;
  if (target && typeof target.closest === "function" && target.closest(NO_DRAG)) return;
  getCurrentWindow()
    .startDragging()
    .catch((err) => console.error("startDragging failed", err));
}

const NO_UPDATES: UpdateControls = {
  updateBusy: false,
  updateStatus: null,
  onCheckUpdates: () => {},
  onInstallUpdate: () => {},
};

export function MainApp() {
  const [tab, setTab] = useState<Tab>("mac");
  const [snapshot, setSnapshot] = useState<SystemSnapshot | null>(null);
  const [settings, setSettingsState] = useState<AppSettings>(defaultSettings);
  const [theme, setThemeState] = useState<Theme>(mediaTheme);
  const [osLocaleText, setOsLocaleText] = useState("en");
  const [fanError, setFanError] = useState<string | null>(null);
  const [version, setVersion] = useState<string | null>(null);
  const [overlayHost, setOverlayHost] = useState<HTMLElement | null>(null);

  // Fan changes and saves start from the settings shown at that moment.
  const settingsRef = useRef(settings);
  const mounted = useRef(true);
  const showSettings = useCallback((s: AppSettings) => {
    if (!mounted.current) return;
    settingsRef.current = s;
    setSettingsState(s);
  }, []);

  const applyTheme = useCallback((t: Theme) => {
    document.documentElement.dataset.theme = t;
    if (mounted.current) setThemeState(t);
  }, []);

  useEffect(() => {
    mounted.current = true;
    getVersion().then(
      (v) => mounted.current && setVersion(v),
      () => {},
    );
    (async () => {
      try {
        const loc = await osLocale();
        if (typeof loc === "string" && loc !== "" && mounted.current) setOsLocaleText(loc);
      } catch {
        // Keep "en".
      }
      try {
        const [snap, stored] = await Promise.all([
          invoke<SystemSnapshot>("get_snapshot"),
          invoke<AppSettings>("get_settings"),
        ]);
        if (!mounted.current) return;
        setSnapshot(snap);
        showSettings(migrateGlass(normalizeAppSettings(stored)));
      } catch (e) {
        console.error("start-up failed", e);
      }
    })();
    // A hidden window draws no snapshot, and shows the newest when it opens.
    const snapshots = latestWhenVisible<SystemSnapshot>((s) => setSnapshot(s));
    const stops = [
      subscribe<SystemSnapshot>("orvanite://snapshot", (s) => snapshots.take(s)),
      () => snapshots.stop(),
      // Saved from anywhere (the other window, the menu): what every later
      // save starts from, so a choice made elsewhere is never written back.
      subscribe<unknown>("orvanite://settings", (s) => showSettings(normalizeAppSettings(s))),
      subscribe<unknown>("orvanite://open-settings", () => setTab("settings")),
      subscribe<unknown>("orvanite://fan-error", (p) => {
        const text = typeof p === "string" ? p : "";
        setFanError(text.trim() !== "" ? text : null);
      }),
    ];
    return () => {
      mounted.current = false;
      stops.forEach((stop) => stop());
    };
  }, [showSettings]);

  useEffect(() => {
    invoke("track_screen", { screen: tab }).catch(() => {});
  }, [tab]);

  useEffect(() => {
    document.documentElement.dataset.glass = settings.softGlass ? "1" : "0";
  }, [settings.softGlass]);

  const appearance = settings.appearance;
  useEffect(() => {
    const win = getCurrentWindow();
    win.setTheme(appearance === "system" ? null : appearance).catch(() => {});
    if (appearance !== "system") {
      applyTheme(appearance);
      return;
    }
    applyTheme(mediaTheme());
    const mq = typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
    const onMedia = (e: MediaQueryListEvent) => applyTheme(e.matches ? "dark" : "light");
    mq?.addEventListener("change", onMedia);
    let stopped = false;
    let unlisten: UnlistenFn | null = null;
    win
      .onThemeChanged((e) => applyTheme(e.payload === "dark" ? "dark" : "light"))
      .then(
        (u) => {
          if (stopped) u();
          else unlisten = u;
        },
        () => {},
      );
    return () => {
      stopped = true;
      mq?.removeEventListener("change", onMedia);
      unlisten?.();
    };
  }, [appearance, applyTheme]);

  const language = resolveLanguage(settings.locale, osLocaleText);
  useEffect(() => {
    // Upper-cased headings and hyphenation follow the document's language.
    document.documentElement.lang = language;
  }, [language]);
  const tt: Translate = useMemo(() => (key: MessageKey) => translate(language, key), [language]);
  const showBatteryViz = settings.design === "soft" || settings.design === "glass" || settings.design === "pulse";

  const onPersist = useCallback(
    (next: AppSettings) => {
      void persistSettings(next, showSettings);
    },
    [showSettings],
  );

  const changeFans = useCallback(
    async (ids: number[], mode: FanControlPref) => {
      const stored = await persistSettings(withFanModes(settingsRef.current, ids, mode), showSettings);
      if (!stored) return;
      try {
        const snap = await invoke<SystemSnapshot>("get_snapshot");
        if (mounted.current) setSnapshot(snap);
      } catch {
        // The next pushed snapshot brings the new readings.
      }
    },
    [showSettings],
  );
  const onFanMode = useCallback((id: number, mode: FanControlPref) => void changeFans([id], mode), [changeFans]);
  const snapshotRef = useRef(snapshot);
  snapshotRef.current = snapshot;
  const onAllFansMode = useCallback(
    (mode: FanControlPref) => {
      const fans = snapshotRef.current?.host.fans ?? [];
      if (fans.length === 0) return;
      void changeFans(
        fans.map((f) => f.id),
        mode,
      );
    },
    [changeFans],
  );

  const chrome = useUpdateChrome ? useUpdateChrome({ version, language, tt }) : null;
  const updates = chrome?.controls ?? NO_UPDATES;
  const Splash = chrome?.Splash;
  const Bell = chrome?.Bell;
  const Banner = chrome?.Banner;

  const view: ViewProps = { settings, snapshot, tt, onPersist };
  const glass = settings.softGlass ? "1" : "0";
  const accent = settings.accentColor;

  return (
    <div
      class="app"
      data-design={settings.design}
      data-theme={theme}
      data-glass={glass}
      data-soft-glass={glass}
      style={{ "--accent": accent, "--soft-accent": accent, "--pulse-accent": accent }}
    >
      <OverlayHost.Provider value={overlayHost}>
        {Splash && <Splash />}
        <header class="titlebar" data-orvanite-drag-region="">
          <div class="titlebar-row" data-orvanite-drag-region="" onMouseDown={onTitlebarMouseDown}>
            <div class="titlebar-lights" data-orvanite-drag-region="" />
            <div class="brand" data-orvanite-drag-region="">
              {version && (
                <span class="app-version" data-orvanite-drag-region="">
                  v{version}
                </span>
              )}
              <img class="brand-icon" src="/app-icon.png" width={16} height={16} alt="" data-orvanite-drag-region="" />
              <span class="brand-name" data-orvanite-drag-region="">
                {tt("appName")}
              </span>
              {Bell && <Bell />}
            </div>
          </div>
        </header>
        <nav class="tabs" data-no-drag="">
          {TABS.map((t) => (
            <button type="button" key={t.id} class={tab === t.id ? "tab on" : "tab"} onClick={() => setTab(t.id)}>
              {tt(t.label)}
            </button>
          ))}
        </nav>
        <main class="body">
          {Banner && <Banner />}
          {tab === "mac" && snapshot && (
            <MacView
              {...view}
              snapshot={snapshot}
              showBatteryViz={showBatteryViz}
              fanError={fanError}
              onFanMode={onFanMode}
              onAllFansMode={onAllFansMode}
            />
          )}
          {tab === "devices" && <DevicesView {...view} showBatteryViz={showBatteryViz} />}
          {tab === "popup" && PopupEditor && <PopupEditor {...view} locale={language} />}
          {tab === "tray" && TrayEditor && <TrayEditor {...view} locale={language} />}
          {tab === "settings" && (
            <SettingsView
              {...view}
              {...updates}
              onSettingsDraft={showSettings}
              normalizeAccent={normalizeAccent}
            />
          )}
        </main>
      </OverlayHost.Provider>
      <div class="app-overlays" ref={setOverlayHost} />
    </div>
  );
}
