// The "This Mac" tab: battery, electrical readings, fans with their mode
// controls, loads, storage, network and the temperature sensors.

import { Select } from "../app/controls";
import {
  DASH,
  formatBytes,
  formatMah,
  formatMinutes,
  formatPercent,
  formatPercent1,
  formatPowerDelta,
  formatRate,
  formatSignedAmps,
  formatSignedWatts,
  formatTemperature,
  formatVolts,
  formatWatts,
} from "../app/format";
import type { AppSettings, FanControlPref, TempSensor } from "../app/types";
import type { MacViewProps } from "../app/viewProps";
import type { Translate } from "../i18n/messages";
import { BatteryGlyph, FanRpmGauge, Meter, Row } from "./pieces";

export const TEMP_GROUP_ORDER = ["CPU", "GPU", "Memory", "Power", "Battery", "SSD", "Palm Rest", "Ambient", "Airport"];

export function groupSensors(sensors: TempSensor[]): [string, TempSensor[]][] {
  const groups = new Map<string, TempSensor[]>();
  for (const s of sensors) {
    const list = groups.get(s.group);
    if (list) list.push(s);
    else groups.set(s.group, [s]);
  }
  const rank = (g: string) => {
    const i = TEMP_GROUP_ORDER.indexOf(g);
    return i < 0 ? TEMP_GROUP_ORDER.length : i;
  };
  return [...groups.entries()].sort(([a], [b]) => rank(a) - rank(b) || (rank(a) === TEMP_GROUP_ORDER.length ? a.localeCompare(b) : 0));
}

export function fanModeOf(settings: AppSettings, fanId: number): FanControlPref {
  return settings.fanModes[String(fanId)] ?? "auto";
}

function present<T>(v: T | null | undefined): v is T {
  return v !== null && v !== undefined;
}

function Panel({ title, children, class: cls }: { title: string; children: preact.ComponentChildren; class?: string }) {
  return (
    <section class={cls ? `panel ${cls}` : "panel"} aria-label={title}>
      <h3 class="panel-title">{title}</h3>
      {children}
    </section>
  );
}

function FanModeOptions({ tt }: { tt: Translate }) {
  return (
    <>
      <option value="auto">{tt("auto")}</option>
      <option value="fullPower">{tt("fullPower")}</option>
    </>
  );
}

export function MacView(props: MacViewProps) {
  const { snapshot, settings, tt, showBatteryViz, fanError, onFanMode, onAllFansMode } = props;
  const h = snapshot.host;
  const b = h.battery;
  const unit = settings.tray.temperatureUnit;
  const unavailable = tt("powerUnavailable");
  const powerStatus = b.isCharging ? tt("charging") : b.externalConnected ? tt("pluggedIn") : tt("onBattery");

  const modes = h.fans.map((f) => fanModeOf(settings, f.id));
  const common = modes.length > 0 && modes.every((m) => m === modes[0]) ? modes[0] : "";

  return (
    <div class="mac-view">
      <div class="mac-head">
        <h2 class="mac-title">{h.model}</h2>
        <div class="mac-sub">
          {h.hostname}
          {" · "}
          {h.modelId}
          {" · "}
          <span class={b.isCharging ? "power-status is-charging" : "power-status"}>{powerStatus}</span>
        </div>
      </div>
      <div class="mac-columns">
        <div class="mac-col-left">
          <Panel title={tt("groupBattery")}>
            {showBatteryViz && <BatteryGlyph percent={b.chargePercent} charging={b.isCharging} />}
            <Row label={tt("batteryCharge")} value={formatPercent(b.chargePercent) + (b.isCharging ? " CHG" : "")} />
            <Meter value={b.chargePercent} />
            <Row label={tt("fullCharge")} value={`${formatMah(b.chargeMah)} / ${formatMah(b.fullChargeCapacityMah)}`} />
            <Row label={tt("batteryHealth")} value={formatPercent(b.healthPercent)} />
            <Meter value={b.healthPercent} />
            <Row label={tt("designCapacity")} value={formatMah(b.designCapacityMah)} />
            <Row label={tt("cycles")} value={present(b.cycleCount) ? String(b.cycleCount) : DASH} />
            <Row label={tt("temperature")} value={formatTemperature(b.temperatureC, unit)} />
            {b.isCharging ? (
              <Row label={tt("etaFull")} value={formatMinutes(b.timeToFullMin)} />
            ) : (
              <Row label={tt("etaEmpty")} value={formatMinutes(b.timeToEmptyMin)} />
            )}
          </Panel>

          <Panel title={tt("groupElectrical")}>
            <Row label={tt("packPower")} value={formatSignedWatts(b.wattageMw)} />
            <Row label={tt("packVoltage")} value={formatVolts(b.voltageMv)} />
            <Row label={tt("packCurrent")} value={formatSignedAmps(b.amperageMa)} />
            {b.externalConnected && (
              <>
                <Row label={tt("adapter")} value={b.adapterName ?? unavailable} />
                {present(b.adapterManufacturer) && <Row label={tt("adapterManufacturer")} value={b.adapterManufacturer} />}
                {present(b.adapterDescription) && b.adapterDescription !== b.adapterName && (
                  <Row label={tt("adapterDescription")} value={b.adapterDescription} />
                )}
                <Row label={tt("adapterRating")} value={present(b.adapterWatts) ? formatWatts(b.adapterWatts, 0) : unavailable} />
                <Row label={tt("adapterInput")} value={present(b.adapterPowerW) ? formatWatts(b.adapterPowerW) : unavailable} />
                <Row label={tt("systemPower")} value={present(b.systemPowerW) ? formatWatts(b.systemPowerW) : unavailable} />
                <Row
                  label={tt("powerDeltaAdapterSystem")}
                  value={
                    present(b.adapterPowerW) && present(b.systemPowerW)
                      ? formatPowerDelta(b.adapterPowerW, b.systemPowerW)
                      : unavailable
                  }
                />
                <Row label={tt("adapterVoltage")} value={formatVolts(b.adapterVoltageMv)} />
                <Row
                  label={tt("adapterCurrent")}
                  value={present(b.adapterCurrentMa) ? `${(b.adapterCurrentMa / 1000).toFixed(2)} A` : unavailable}
                />
              </>
            )}
          </Panel>

          <section class="panel fans-panel" aria-label={tt("fans")}>
            <div class="panel-head">
              <h3 class="panel-title">{tt("fans")}</h3>
              <Select
                compact
                aria-label={tt("fanControl")}
                value={common}
                onChange={(e) => onAllFansMode((e.currentTarget as HTMLSelectElement).value as FanControlPref)}
              >
                {common === "" && (
                  <option value="" disabled>
                    {tt("mixed")}
                  </option>
                )}
                <FanModeOptions tt={tt} />
              </Select>
            </div>
            {h.fans.map((f, i) => (
              <div class="fan-block" key={f.id}>
                <FanRpmGauge
                  name={f.name}
                  min={f.minRpm}
                  current={f.currentRpm}
                  max={f.maxRpm}
                  minLabel={tt("fanMin")}
                  currentLabel={tt("fanCurrent")}
                  maxLabel={tt("fanMax")}
                />
                <div class="fan-control">
                  <span class="fan-control-label">{tt("fanControl")}</span>
                  <Select
                    compact
                    aria-label={`${f.name} ${tt("fanControl")}`}
                    value={modes[i]}
                    onChange={(e) => onFanMode(f.id, (e.currentTarget as HTMLSelectElement).value as FanControlPref)}
                  >
                    <FanModeOptions tt={tt} />
                  </Select>
                </div>
              </div>
            ))}
            {fanError !== null && (
              <div class="fan-error">
                {fanError}
                {(fanError.includes("helper") || fanError.includes("LaunchDaemon")) && (
                  <>
                    {" "}
                    <span class="muted">({tt("helperInstallHint")})</span>
                  </>
                )}
              </div>
            )}
          </section>

          <Panel title={tt("groupResources")}>
            <Row label={tt("cpu")} value={formatPercent(h.cpuLoad.percent)} />
            <Meter value={h.cpuLoad.percent} />
            <Row label={tt("gpu")} value={h.gpuLoad ? formatPercent(h.gpuLoad.percent) : DASH} />
            {h.gpuLoad && <Meter value={h.gpuLoad.percent} />}
            <Row label={tt("ram")} value={formatPercent1(h.memory.percent)} />
            <Row label="" value={`${formatBytes(h.memory.usedBytes)} / ${formatBytes(h.memory.totalBytes)}`} />
            <Meter value={h.memory.percent} />
          </Panel>

          <Panel title={tt("groupStorage")}>
            <Row label={h.storage.name ?? tt("groupStorage")} value={formatPercent1(h.storage.percent)} />
            <Row label="" value={`${formatBytes(h.storage.usedBytes)} / ${formatBytes(h.storage.totalBytes)}`} />
            <Meter value={h.storage.percent} />
          </Panel>

          <Panel title={tt("groupNetwork")}>
            <Row class="popup-net-up" label={tt("networkUp")} value={`↑ ${formatRate(h.network.upBps)}`} />
            <Row class="popup-net-down" label={tt("networkDown")} value={`↓ ${formatRate(h.network.downBps)}`} />
          </Panel>
        </div>

        <div class="mac-col-right">
          <Panel title={tt("temps")} class="temps-panel">
            <div class="temps-list">
              {h.temperatures.length === 0 ? (
                <div class="muted">{DASH}</div>
              ) : (
                groupSensors(h.temperatures).map(([group, sensors]) => (
                  <div class="temp-group" key={group}>
                    <div class="temp-group-title">{group}</div>
                    {sensors.map((s, i) => (
                      <Row key={`${s.key}-${i}`} label={s.name} value={formatTemperature(s.celsius, unit)} />
                    ))}
                  </div>
                ))
              )}
            </div>
          </Panel>
        </div>
      </div>
    </div>
  );
}
