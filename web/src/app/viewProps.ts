import type { Language, Translate } from "../i18n/messages";
import type { AppSettings, FanControlPref, SystemSnapshot } from "./types";

// What MainApp hands to every view of the main window.
export interface ViewProps {
  settings: AppSettings;
  snapshot: SystemSnapshot | null;
  tt: Translate;
  onPersist: (next: AppSettings) => void;
}

// The popup editor also gets the page language.
export interface EditorProps extends ViewProps {
  locale: Language;
}

export interface MacViewProps extends ViewProps {
  snapshot: SystemSnapshot;
  showBatteryViz: boolean;
  fanError: string | null;
  onFanMode: (fanId: number, mode: FanControlPref) => void;
  onAllFansMode: (mode: FanControlPref) => void;
}
