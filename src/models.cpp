/*
 * Builds the default settings records and removes repeated popup widgets. AppSettings::default_
 * nests TraySettings::default_ and PopupSettings::default_. The popup defaults take both their
 * widget list and its order from default_widgets.
 */
#include "models.h"

namespace orvanite::models {

std::string default_accent_color() { return "#3d6b8a"; }

std::string default_tray_font_family() { return "system"; }

TraySettings TraySettings::default_() {
  TraySettings t;
  t.showIcon = true;
  t.showAppIcon = true;
  t.metrics = {TrayMetric::MacCharge, TrayMetric::FanRpm};
  t.separator = " \u00B7 ";
  t.fontFamily = default_tray_font_family();
  t.fontSizePt = 0;
  t.batteryIconSizePt = 18;
  t.batteryDigitSizePt = 0;
  t.batteryDigitColor = BatteryDigitColor::Auto;
  t.showBatteryPercent = true;
  t.temperatureUnit = TemperatureUnit::Celsius;
  return t;
}

std::vector<TrayMetric> PopupSettings::default_widgets() {
  return {TrayMetric::CpuTemp,   TrayMetric::GpuTemp,   TrayMetric::FanRpm,
          TrayMetric::MacCharge, TrayMetric::MacHealth, TrayMetric::DeviceCharge};
}

PopupSettings PopupSettings::default_() {
  PopupSettings p;
  p.widgets = default_widgets();
  p.order = default_widgets();
  // Keys are JSON metric names from TRAY_METRIC_NAMES, which puts the three sensor widgets in one
  // group.
  p.groups = {{"cpuTemp", "sensors"}, {"gpuTemp", "sensors"}, {"fanRpm", "sensors"}};
  return p;
}

AppSettings AppSettings::default_() {
  AppSettings s;
  s.locale = LocalePreference::Auto;
  s.launchAtLogin = false;
  s.pollIntervalMs = 1000;
  s.tray = TraySettings::default_();
  s.checkUpdatesOnLaunch = false;
  s.design = DesignTheme::Glass;
  s.appearance = AppearanceMode::System;
  s.accentColor = default_accent_color();
  s.softGlass = true;
  s.popup = PopupSettings::default_();
  s.usageDataEnabled = true;
  return s;
}

// A quadratic scan that keeps first occurrences: [FanRpm, CpuTemp, FanRpm, CpuTemp] becomes
// [FanRpm, CpuTemp], and an empty list gives an empty list.
std::vector<TrayMetric> normalize_popup_widgets(const std::vector<TrayMetric>& list) {
  std::vector<TrayMetric> out;
  out.reserve(list.size());
  for (TrayMetric m : list) {
    bool seen = false;
    // seen stays true once any kept metric matches.
    for (TrayMetric o : out) seen = seen || (o == m);
    if (!seen) out.push_back(m);
  }
  return out;
}

}  // namespace orvanite::models
