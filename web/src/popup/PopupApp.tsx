// Root of the window "popup": the tiles of the visible widgets and a footer
// that opens the main window.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";

import { getCurrentWindow, invoke, listen, locale as osLocale } from "../framework";
import type { UnlistenFn } from "../framework";
import type { MessageKey } from "../i18n/messages";
import { resolveLanguage, translate } from "../i18n/messages";
import { latestWhenVisible } from "../latestWhenVisible";
import { PopupView } from "./PopupView";
import { fallbackPopupWidgets } from "./settings";
import type { PageLanguage, PopupLayout, PopupSnapshot, TemperatureUnit } from "./widgets";
import { buildPopupLayout } from "./widgets";

export const POPUP_WIDTH = 360;
const MIN_REPORTED_HEIGHT = 80;

// The settings as the popup reads them: exactly as stored, never normalised.
interface StoredSettings {
  locale?: string;
  tray?: { temperatureUnit?: string } | null;
  popup?: {
    widgets?: string[] | null;
    order?: string[] | null;
    hidden?: string[] | null;
    sizes?: Record<string, string> | null;
    spans?: Record<string, string> | null;
    groups?: Record<string, string> | null;
  } | null;
}

// Visible ids, maps and unit of the popup's layout, taken from the settings as received.
export function popupLayoutInputs(settings: StoredSettings | null) {
  const p = settings?.popup ?? null;
  let visible: string[];
  if (Array.isArray(p?.widgets)) visible = p!.widgets;
  else {
    const order = Array.isArray(p?.order) && p!.order.length > 0 ? p!.order : fallbackPopupWidgets;
    const hidden = Array.isArray(p?.hidden) ? p!.hidden : [];
    visible = order.filter((id) => !hidden.includes(id));
  }
  const unit: TemperatureUnit = settings?.tray?.temperatureUnit === "fahrenheit" ? "fahrenheit" : "celsius";
  return { visible, sizes: p?.sizes ?? {}, spans: p?.spans ?? {}, groups: p?.groups ?? {}, unit };
}

// Reports the shell's height to the native side: whole pixels, never below
// the floor, and only when it moved since the last report of this layout.
export function createHeightReporter(send: (height: number) => void) {
  let last: number | null = null;
  return {
    newLayout() {
      last = null;
    },
    measure(rawHeight: number) {
      const h = Math.ceil(rawHeight);
      if (h < MIN_REPORTED_HEIGHT) return;
      if (last !== null && Math.abs(h - last) < 1) return;
      last = h;
      send(h);
    },
  };
}

export function PopupApp() {
  const [snapshot, setSnapshot] = useState<PopupSnapshot | null>(null);
  const [settings, setSettings] = useState<StoredSettings | null>(null);
  const [lang, setLang] = useState<PageLanguage>("en");
  const shellRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const root = document.documentElement;
    root.setAttribute("data-theme", "dark");
    root.setAttribute("data-popup-window", "1");
    let alive = true;

    Promise.all([
      invoke<PopupSnapshot>("get_snapshot"),
      invoke<StoredSettings>("get_settings"),
      osLocale().catch(() => null),
    ]).then(
      ([snap, stored, os]) => {
        if (!alive) return;
        setSnapshot(snap);
        setSettings(stored);
        setLang(resolveLanguage(stored?.locale, os));
      },
      () => {},
    );

    const unlisteners: UnlistenFn[] = [];
    const keep = (p: Promise<UnlistenFn>) =>
      p.then(
        (un) => (alive ? unlisteners.push(un) : un()),
        () => {},
      );
    // A hidden popup draws no snapshot, and shows the newest when it opens.
    const snapshots = latestWhenVisible<PopupSnapshot>(setSnapshot);
    keep(listen<PopupSnapshot>("orvanite://snapshot", (e) => snapshots.take(e.payload)));
    keep(
      listen<StoredSettings>("orvanite://settings", (e) => {
        setSettings(e.payload);
        setLang(resolveLanguage(e.payload?.locale, null));
      }),
    );

    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") getCurrentWindow().hide().catch(() => {});
    };
    window.addEventListener("keydown", onKey);

    return () => {
      alive = false;
      snapshots.stop();
      unlisteners.forEach((un) => un());
      window.removeEventListener("keydown", onKey);
      root.removeAttribute("data-popup-window");
    };
  }, []);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  const tt = useCallback((key: MessageKey) => translate(lang, key), [lang]);

  const layout: PopupLayout | null = useMemo(() => {
    if (!snapshot) return null;
    const { visible, sizes, spans, groups, unit } = popupLayoutInputs(settings);
    return buildPopupLayout(snapshot, unit, visible, tt, sizes, spans, groups);
  }, [snapshot, settings, tt]);

  const reporter = useMemo(
    () =>
      createHeightReporter((height) => {
        invoke("set_popup_window_size", { width: POPUP_WIDTH, height }).catch(() => {});
      }),
    [],
  );

  const measure = () => {
    const el = shellRef.current;
    if (el) reporter.measure(el.getBoundingClientRect().height);
  };

  // Each layout starts afresh, so its first measurement is always reported.
  useEffect(() => {
    reporter.newLayout();
    measure();
  }, [layout]);

  useEffect(() => {
    const el = shellRef.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  return (
    <PopupView
      locale={lang}
      tt={tt}
      layout={layout}
      loading={!snapshot}
      shellRef={shellRef}
      onOpenApp={() => invoke("open_main_window").catch(() => {})}
      onOpenSettings={() => invoke("open_main_settings").catch(() => {})}
    />
  );
}
