import "./install-splash.css";

import type { BootInstallPhase } from "./updateController";

export interface InstallSplashLabels {
  installSplashTitle: string;
  installSplashPreparing: string;
  installSplashDownloading: string;
  installSplashInstalling: string;
  installSplashError: string;
  dismiss: string;
}

export interface InstallSplashProps {
  version: string;
  phase: BootInstallPhase;
  percent: number | null;
  errorMessage: string | null;
  labels: InstallSplashLabels;
  onDismiss: () => void;
}

// Covers the main window while an update put off to this launch installs.
export function InstallSplash({ version, phase, percent, errorMessage, labels, onDismiss }: InstallSplashProps) {
  const status = {
    preparing: labels.installSplashPreparing,
    downloading: labels.installSplashDownloading,
    installing: labels.installSplashInstalling,
    error: labels.installSplashError,
  }[phase];
  const knownPercent = phase === "downloading" && percent !== null;
  return (
    <div class="install-splash" data-orvanite-drag-region="" role="dialog" aria-modal="true" aria-label={labels.installSplashTitle}>
      <div class="install-splash-card">
        <img class="install-splash-icon" src="/app-icon.png" alt="" width={48} height={48} />
        <div class="install-splash-title">{labels.installSplashTitle}</div>
        <div class="install-splash-version">v{version}</div>
        <div class="install-splash-status">{status}</div>
        {(phase === "downloading" || phase === "installing") && (
          <div class="install-splash-track">
            {phase === "installing" ? (
              <div class="install-splash-bar is-indeterminate" />
            ) : (
              <div class="install-splash-bar" style={{ width: `${knownPercent ? percent : 0}%` }} />
            )}
          </div>
        )}
        {knownPercent && <div class="install-splash-percent">{Math.round(percent!)}%</div>}
        {phase === "error" && (
          <>
            {errorMessage && <div class="install-splash-error">{errorMessage}</div>}
            <button type="button" class="btn install-splash-dismiss" onClick={onDismiss}>
              {labels.dismiss}
            </button>
          </>
        )}
      </div>
    </div>
  );
}
