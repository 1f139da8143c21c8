/*
 * Turns a snapshot into the menu-bar title's texts. metric_text gives one short text per metric,
 * or none when the reading is absent; format_title joins those texts into the plain title.
 * tray_metric_layout makes the parts the title image is drawn from. There, the Mac charge (when
 * the icon is shown) and the network become glyph parts, and the texts between them merge into
 * single text parts. Rounding differs by use: integers round a half away from zero, and
 * temperatures and rates use fixed formatting.
 */
#include "tray_metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvanite::tray {

using models::TrayMetric;

namespace {

// Nearest 32-bit integer, a half away from zero; saturating, NaN gives 0.
int32_t to_integer(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // Values past either end clamp to the int32 limits: 3e9 gives 2147483647.
  if (r >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(r);
}

std::string integer_text(double v) { return fmt::format("{}", to_integer(v)); }

// std::round runs first, so a half goes away from zero: 48.5 gives "49", where fixed_text(48.5, 0)
// gives "48".
std::string whole_text(double v) { return fmt::format("{:.0f}", std::round(v)); }

// Fixed formatting rounds the exact binary value, an exact half to even.
std::string fixed_text(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// Largest reading; NaN readings count only when nothing else is there.
std::optional<double> max_celsius(const models::SystemSnapshot& s, std::string_view group) {
  std::optional<double> best;
  for (const auto& t : s.host.temperatures) {
    if (t.group != group) continue;
    // A NaN best is replaced by any later reading, and a NaN reading never beats a number, so
    // [NaN, 50] and [50, NaN] both give 50, and [NaN] alone gives NaN.
    if (!best || std::isnan(*best) || t.celsius > *best) best = t.celsius;
  }
  return best;
}

std::string temperature_text(double celsius, models::TemperatureUnit unit) {
  if (unit == models::TemperatureUnit::Fahrenheit) {
    return fixed_text(celsius * 9.0 / 5.0 + 32.0, 0) + "\u00B0F";
  }
  return fixed_text(celsius, 0) + "\u00B0C";
}

}  // namespace

uint8_t glyph_percent(double charge) {
  if (std::isnan(charge)) return 0;
  return uint8_t(std::clamp(std::round(charge), 0.0, 100.0));
}

std::optional<std::string> metric_text(TrayMetric metric, const models::SystemSnapshot& snapshot,
                                       models::TemperatureUnit unit) {
  const models::HostSnapshot& host = snapshot.host;
  switch (metric) {
    case TrayMetric::MacCharge:
      if (!host.battery.chargePercent) return std::nullopt;
      return integer_text(*host.battery.chargePercent) + "%";
    case TrayMetric::MacHealth:
      if (!host.battery.healthPercent) return std::nullopt;
      return "H" + integer_text(*host.battery.healthPercent) + "%";
    case TrayMetric::FanRpm: {
      uint32_t top = 0;
      for (const auto& f : host.fans) top = std::max(top, f.currentRpm);
      // All fans at 0 rpm, or no fans at all, leave the metric out.
      if (top == 0) return std::nullopt;
      return fmt::format("{}rpm", top);
    }
    case TrayMetric::CpuTemp:
    case TrayMetric::GpuTemp: {
      const bool cpu = metric == TrayMetric::CpuTemp;
      const auto celsius = max_celsius(snapshot, cpu ? "CPU" : "GPU");
      if (!celsius) return std::nullopt;
      return (cpu ? "C" : "G") + temperature_text(*celsius, unit);
    }
    case TrayMetric::DeviceCharge:
      // The first device that reports a charge is shown, and any others are ignored.
      for (const auto& d : snapshot.devices) {
        if (d.battery && d.battery->chargePercent) {
          return integer_text(*d.battery->chargePercent) + "%";
        }
      }
      return std::nullopt;
    case TrayMetric::CpuLoad:
      // CPU load, memory and storage always give a text.
      return "CPU " + whole_text(host.cpuLoad.percent) + "%";
    case TrayMetric::GpuLoad:
      if (!host.gpuLoad) return std::nullopt;
      return "GPU " + whole_text(host.gpuLoad->percent) + "%";
    case TrayMetric::Memory:
      return "RAM " + whole_text(host.memory.percent) + "%";
    case TrayMetric::Storage:
      return "SSD " + whole_text(host.storage.percent) + "%";
    case TrayMetric::Network:
      // The network text is two lines, up then down.
      return "\u2191 " + format_bps_tray(host.network.upBps) + "\n\u2193 " +
             format_bps_tray(host.network.downBps);
  }
  // Reached only by a metric value outside the listed cases.
  return std::nullopt;
}

std::string format_title(const models::SystemSnapshot& snapshot,
                         const models::TraySettings& tray) {
  // The separator is cut to SEPARATOR_MAX_CHARACTERS characters before use.
  const std::string separator = first_characters(tray.separator, SEPARATOR_MAX_CHARACTERS);
  std::string out;
  bool first = true;
  for (TrayMetric m : tray.metrics) {
    auto text = metric_text(m, snapshot, tray.temperatureUnit);
    // A skipped metric adds no separator: with [MacCharge, FanRpm, CpuLoad] and no fan speed, the
    // title is "80%", the separator, then "CPU 12%".
    if (!text) continue;
    if (!first) out += separator;
    out += *text;
    first = false;
  }
  return out;
}

std::string format_bps_tray(double x) {
  // Negative, NaN and infinite rates show as "0.0 B/s".
  if (!std::isfinite(x) || x < 0.0) x = 0.0;
  double scaled = x;
  const char* unit = "B/s";
  if (x >= 1e9) {
    scaled = x / 1e9;
    unit = "GB/s";
  } else if (x >= 1e6) {
    scaled = x / 1e6;
    unit = "MB/s";
  } else if (x >= 1000.0) {
    scaled = x / 1000.0;
    unit = "KB/s";
  }
  // One decimal is kept below 10 and none from 10 up: 1234567 gives "1.2 MB/s", 15000 gives "15
  // KB/s", and 9.96 gives "10.0 B/s".
  return fixed_text(scaled, scaled >= 10.0 ? 0 : 1) + " " + unit;
}

std::vector<TrayIconPart> tray_metric_layout(const models::SystemSnapshot& snapshot,
                                             const models::TraySettings& tray,
                                             float anim_width) {
  const std::string separator = first_characters(tray.separator, SEPARATOR_MAX_CHARACTERS);
  std::vector<TrayIconPart> parts;
  std::vector<std::string> pending;
  // Texts are joined only within one run, so no separator appears next to a glyph: [CpuLoad,
  // MacCharge, Memory] with the icon shown gives a "CPU 5%" text part, a Battery part, then a "RAM
  // 40%" text part.
  auto flush = [&] {
    if (pending.empty()) return;
    std::string joined;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i > 0) joined += separator;
      joined += pending[i];
    }
    parts.emplace_back(TrayIconPart::Text{std::move(joined)});
    pending.clear();
  };

  const models::HostSnapshot& host = snapshot.host;
  for (TrayMetric m : tray.metrics) {
    if (m == TrayMetric::MacCharge) {
      const auto& charge = host.battery.chargePercent;
      if (!charge) continue;
      if (tray.showIcon) {
        flush();
        // A NaN or negative animation width draws the body at width 0.
        const float width = std::isnan(anim_width) ? 0.0f : std::max(anim_width, 0.0f);
        parts.emplace_back(
            TrayIconPart::Battery{width, glyph_percent(*charge), host.battery.isCharging});
      } else {
        // With the icon hidden, the charge is the same text metric_text gives.
        pending.push_back(integer_text(*charge) + "%");
      }
    } else if (m == TrayMetric::Network) {
      // Network is always a glyph part, whether or not the icon is shown.
      flush();
      parts.emplace_back(TrayIconPart::NetworkStack{format_bps_tray(host.network.upBps),
                                                    format_bps_tray(host.network.downBps)});
    } else if (auto text = metric_text(m, snapshot, tray.temperatureUnit)) {
      pending.push_back(std::move(*text));
    }
  }
  flush();
  return parts;
}

}  // namespace orvanite::tray
