// Seams where units built elsewhere plug into the main window: the layout
// editors of the Popup and Tray tabs, and the update flow with its
// notification centre. A slot left empty draws nothing in its place.

import type { ComponentType } from "preact";

import { ChangelogModal } from "../changelog/ChangelogModal";
import { PopupEditor as PopupEditorView, TrayEditor as TrayEditorView } from "../editors";
import type { Language, Translate } from "../i18n/messages";
import { PopupApp as PopupRoot } from "../popup";
import { makeUpdateChrome } from "../update/updateChrome";
import type { EditorProps } from "./viewProps";

export type UpdateStatus =
  | { status: "available"; currentVersion: string; version: string; notes: string; mandatory: boolean }
  | { status: "up-to-date"; currentVersion: string }
  | { status: "unavailable"; currentVersion: string; message: string }
  | { status: "error"; currentVersion: string; message: string };

// What the Settings view needs from the update controller.
export interface UpdateControls {
  updateBusy: boolean;
  updateStatus: UpdateStatus | null;
  onCheckUpdates: () => void;
  onInstallUpdate: () => void;
}

// The title-bar bell, the body's announcement banner and the start-up
// install splash share one controller, created once by MainApp.
export interface UpdateChrome {
  controls: UpdateControls;
  Splash: ComponentType | null;
  Bell: ComponentType | null;
  Banner: ComponentType | null;
}

export interface ChromeInput {
  version: string | null;
  language: Language;
  tt: Translate;
}

export const PopupEditor: ComponentType<EditorProps> | null = PopupEditorView;
export const TrayEditor: ComponentType<EditorProps> | null = TrayEditorView;
// A hook: MainApp calls it on every render when it is present.
export const useUpdateChrome: ((input: ChromeInput) => UpdateChrome) | null = makeUpdateChrome(ChangelogModal);

// The root of the window "popup".
export const PopupApp: ComponentType | null = PopupRoot;
