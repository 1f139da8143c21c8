/*
 * Turns a system snapshot and the tray settings into what the menu-bar item shows, and delivers it
 * to the item on the main thread. refresh_tray_title builds a plain title (format_title) and a
 * part layout (tray_metric_layout), then compares a visual_key with the one stored in TrayState so
 * an unchanged picture is not drawn again. A changed picture is rendered (render_title_image,
 * which uses compose_title and prepend_app_icon) or kept as a plain title, and is then handed to
 * dispatch_tray_main_update. Off the main thread, updates share a single pending slot that
 * drain_tray_updates empties; record_main_thread must run on the main thread first, or every
 * update takes that queued path. TrayState's atomics carry a charging-flip animation whose ticks
 * are driven by a detached timer thread.
 */
#include "tray.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "framework/fatal.h"
#include "tray_battery_paint.h"
#include "tray_network.h"

namespace orvanite::tray {

using models::TrayMetric;

namespace {

// Nearest 32-bit integer, a half away from zero; saturating, NaN gives 0.
int32_t to_integer(double v) {
  // NaN is tested first because both comparisons below are false for NaN, and the cast would then
  // be handed it.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limit is exact as a double: 3e9 saturates to 2147483647, and -3e9 saturates to the
  // minimum.
  if (r >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return int32_t(r);
}

// Half rounds away from zero, so 42.5 gives "43" and -0.4 gives "0".
std::string integer_text(double v) { return fmt::format("{}", to_integer(v)); }

// The value is rounded before formatting, so 42.5 prints "43", where fixed_text(42.5, 0) would
// print "42". There is no saturation here, unlike integer_text.
std::string whole_text(double v) { return fmt::format("{:.0f}", std::round(v)); }

// Fixed formatting rounds the exact binary value, an exact half to even.
std::string fixed_text(double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); }

// Largest reading; NaN readings count only when nothing else is there.
std::optional<double> max_celsius(const models::SystemSnapshot& s, std::string_view group) {
  std::optional<double> best;
  for (const auto& t : s.host.temperatures) {
    if (t.group != group) continue;
    // Traced: readings NaN, 60, 55 give 60; readings 60, NaN give 60, because NaN > 60 is false;
    // NaN alone gives NaN. A group that matches nothing gives none. The group must match exactly,
    // as "CPU" or "GPU".
    if (!best || std::isnan(*best) || t.celsius > *best) best = t.celsius;
  }
  return best;
}

std::string temperature_text(double celsius, models::TemperatureUnit unit) {
  if (unit == models::TemperatureUnit::Fahrenheit) {
    // The conversion happens before rounding: 36.6 °C becomes 97.88 and prints "98°F".
    return fixed_text(celsius * 9.0 / 5.0 + 32.0, 0) + "\u00B0F";
  }
  return fixed_text(celsius, 0) + "\u00B0C";
}

uint8_t glyph_percent(double charge) {
  if (std::isnan(charge)) return 0;
  // The value is rounded, then clamped to 0..100: 99.5 gives 100, 100.4 gives 100 and -3 gives 0.
  return uint8_t(std::clamp(std::round(charge), 0.0, 100.0));
}

}  // namespace

// None means the metric has nothing to show, and format_title and tray_metric_layout then skip it.
std::optional<std::string> metric_text(TrayMetric metric, const models::SystemSnapshot& snapshot,
                                       models::TemperatureUnit unit) {
  const models::HostSnapshot& host = snapshot.host;
  switch (metric) {
    case TrayMetric::MacCharge:
      if (!host.battery.chargePercent) return std::nullopt;
      // A charge of 87.5 gives "88%".
      return integer_text(*host.battery.chargePercent) + "%";
    case TrayMetric::MacHealth:
      if (!host.battery.healthPercent) return std::nullopt;
      return "H" + integer_text(*host.battery.healthPercent) + "%";
    case TrayMetric::FanRpm: {
      // A top speed of 0 rpm, with every fan stopped or no fans at all, hides the metric.
      uint32_t top = 0;
      for (const auto& f : host.fans) top = std::max(top, f.currentRpm);
      if (top == 0) return std::nullopt;
      return fmt::format("{}rpm", top);
    }
    case TrayMetric::CpuTemp:
    case TrayMetric::GpuTemp: {
      const bool cpu = metric == TrayMetric::CpuTemp;
      // The hottest reading of the group gets a one-letter prefix, for example "C62°C" or
      // "G140°F".
      const auto celsius = max_celsius(snapshot, cpu ? "CPU" : "GPU");
      if (!celsius) return std::nullopt;
      return (cpu ? "C" : "G") + temperature_text(*celsius, unit);
    }
    case TrayMetric::DeviceCharge:
      // The first device that reports a charge wins. Devices without a battery, or without a
      // charge, are passed over.
      for (const auto& d : snapshot.devices) {
        if (d.battery && d.battery->chargePercent) {
          return integer_text(*d.battery->chargePercent) + "%";
        }
      }
      return std::nullopt;
    case TrayMetric::CpuLoad:
      // CPU load, memory and storage always produce text. Only GPU load can be absent.
      return "CPU " + whole_text(host.cpuLoad.percent) + "%";
    case TrayMetric::GpuLoad:
      if (!host.gpuLoad) return std::nullopt;
      return "GPU " + whole_text(host.gpuLoad->percent) + "%";
    case TrayMetric::Memory:
      return "RAM " + whole_text(host.memory.percent) + "%";
    case TrayMetric::Storage:
      return "SSD " + whole_text(host.storage.percent) + "%";
    case TrayMetric::Network:
      // Two lines in one text, for example "↑ 1.2 KB/s\n↓ 85 KB/s".
      return "\u2191 " + format_bps_tray(host.network.upBps) + "\n\u2193 " +
             format_bps_tray(host.network.downBps);
  }
  // Reached only with a value outside the listed enumerators.
  return std::nullopt;
}

std::string format_title(const models::SystemSnapshot& snapshot,
                         const models::TraySettings& tray) {
  // The separator is cut to SEPARATOR_MAX_CHARACTERS by first_characters before use.
  const std::string separator = first_characters(tray.separator, SEPARATOR_MAX_CHARACTERS);
  std::string out;
  bool first = true;
  // Separators go only between texts that are shown. With metrics [MacCharge, GpuLoad, Memory], no
  // GPU and a separator of " ", the result is "88% RAM 40%".
  for (TrayMetric m : tray.metrics) {
    auto text = metric_text(m, snapshot, tray.temperatureUnit);
    if (!text) continue;
    if (!first) out += separator;
    out += *text;
    first = false;
  }
  return out;
}

std::string format_bps_tray(double x) {
  // NaN, infinite and negative rates all print as "0.0 B/s".
  if (!std::isfinite(x) || x < 0.0) x = 0.0;
  double scaled = x;
  const char* unit = "B/s";
  // Units are decimal, with steps of 1000. A rate of 1234 gives "1.2 KB/s", and 12345678 gives "12
  // MB/s".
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
  // The decimal count is chosen before rounding, so 9960 scales to 9.96 and prints "10.0 KB/s".
  return fixed_text(scaled, scaled >= 10.0 ? 0 : 1) + " " + unit;
}

// Consecutive texts are joined with the separator into one Text part. The battery glyph (when
// showIcon is set) and the network stack each end the run. With showIcon, metrics [CpuTemp,
// MacCharge, Memory] give [Text "C62°C", Battery, Text "RAM 40%"].
std::vector<TrayIconPart> tray_metric_layout(const models::SystemSnapshot& snapshot,
                                             const models::TraySettings& tray,
                                             float anim_width) {
  const std::string separator = first_characters(tray.separator, SEPARATOR_MAX_CHARACTERS);
  std::vector<TrayIconPart> parts;
  std::vector<std::string> pending;
  // flush does nothing when no text is waiting, so no empty Text part is ever emitted.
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
        // A NaN or negative animation width becomes 0.
        const float width = std::isnan(anim_width) ? 0.0f : std::max(anim_width, 0.0f);
        parts.emplace_back(
            TrayIconPart::Battery{width, glyph_percent(*charge), host.battery.isCharging});
      } else {
        pending.push_back(integer_text(*charge) + "%");
      }
    } else if (m == TrayMetric::Network) {
      // Network always becomes a drawn two-line stack here, never the newline text that
      // metric_text gives.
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

// ---------------------------------------------------------------------------
// The title image

namespace {

bool has_battery(const std::vector<TrayIconPart>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const TrayIconPart& p) {
    return std::holds_alternative<TrayIconPart::Battery>(p.value);
  });
}

bool has_network(const std::vector<TrayIconPart>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const TrayIconPart& p) {
    return std::holds_alternative<TrayIconPart::NetworkStack>(p.value);
  });
}

// The icon size is held to 14..28 pt. A digit size of 0 stays 0, and any other digit size is held
// to 8..20, so 30 gives 20 and 5 gives 8.
uint32_t clamp_icon_pt(uint32_t pt) { return std::clamp<uint32_t>(pt, 14, 28); }
uint32_t clamp_digit_pt(uint32_t pt) { return pt == 0 ? 0 : std::clamp<uint32_t>(pt, 8, 20); }

// Pixels with any ink are laid over the canvas; coverage never shrinks.
void overlay(Image& dst, const Image& src, uint32_t x0, uint32_t y0) {
  // The alpha bytes of two RGBA pixels read as one word.
  constexpr uint64_t ALPHA_PAIR =
      std::endian::native == std::endian::little ? 0xFF000000FF000000ull : 0x000000FF000000FFull;
  // Any inked source pixel replaces the colour outright. Alpha takes the larger of the two, so an
  // overlay never thins what is already there.
  auto lay = [](uint8_t* d, const uint8_t* s) {
    if (s[3] == 0) return;
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = std::max(d[3], s[3]);
  };
  for (uint32_t y = 0; y < src.height; ++y) {
    const uint8_t* s = src.pixels.data() + size_t(y) * src.width * 4;
    // Offsets are computed in size_t so the row-times-width product cannot wrap in 32 bits. src
    // must fit inside dst at (x0, y0); nothing here checks that.
    uint8_t* d = dst.pixels.data() + (size_t(y0 + y) * dst.width + x0) * 4;
    uint32_t x = 0;
    // Most of a title is transparent: four such pixels are passed over with
    // one test.
    for (; x + 4 <= src.width; x += 4, s += 16, d += 16) {
      uint64_t a, b;
      // memcpy reads the 16 bytes as two words without needing any alignment.
      std::memcpy(&a, s, 8);
      std::memcpy(&b, s + 8, 8);
      // When all four alpha bytes are zero, the group is left alone.
      if (((a | b) & ALPHA_PAIR) == 0) continue;
      for (int k = 0; k < 16; k += 4) lay(d + k, s + k);
    }
    // The leftover pixels of a width that is not a multiple of four are done one at a time.
    for (; x < src.width; ++x, s += 4, d += 4) lay(d, s);
  }
}

// The glyph changes far less often than the title around it (a charge moves
// by a percent in minutes): the last one painted is kept with what it was
// painted from, the font included.
std::shared_ptr<const Image> painted_battery(const TrayIconPart::Battery& part, const Font& font,
                                             uint32_t h_px, const BatteryStyle& style) {
  struct Painted {
    TrayIconPart::Battery part;
    Font font;  // held, so no other font takes its identity
    uint32_t h_px;
    BatteryStyle style;
    std::shared_ptr<const Image> image;
  };
  static std::mutex mutex;
  static std::optional<Painted> last;
  // Only these four fields decide whether the cached glyph can be reused.
  auto same_style = [](const BatteryStyle& a, const BatteryStyle& b) {
    return a.icon_pt == b.icon_pt && a.digit_pt == b.digit_pt && a.colour == b.colour &&
           a.show_percent == b.show_percent;
  };
  {
    std::lock_guard lock(mutex);
    if (last && last->part == part && last->font.identity() == font.identity() && last->h_px == h_px &&
        same_style(last->style, style))
      return last->image;
  }
  // Painting runs outside the lock. Two callers that miss at the same moment both paint, and
  // whichever stores last is kept.
  auto image = std::make_shared<const Image>(paint_battery(part, font, h_px, style));
  std::lock_guard lock(mutex);
  last = Painted{part, font, h_px, style, image};
  return image;
}

}  // namespace

// Traced: fontSizePt 0 becomes 12 pt; with no battery the tallest is max(12, 0, 18) = 18, so h_px
// is 36 and text_px is 12·36/18 = 24. With a 24 pt battery icon, h_px is 48 and text_px is 32. The
// floor of 18 keeps the height at 36 px or more.
TitleSizes title_sizes(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray) {
  TitleSizes s;
  s.icon_pt = clamp_icon_pt(tray.batteryIconSizePt);
  s.digit_pt = clamp_digit_pt(tray.batteryDigitSizePt);
  const uint32_t text_pt = tray.fontSizePt == 0 ? 12 : std::clamp<uint32_t>(tray.fontSizePt, 9, 18);
  const uint32_t tallest = std::max({text_pt, has_battery(parts) ? s.icon_pt : 0u, 18u});
  s.h_px = uint32_t(std::lround(2.0 * tallest));
  s.text_px = float(text_pt) * float(s.h_px) / 18.0f;
  return s;
}

std::optional<Image> compose_title(const std::vector<TrayIconPart>& parts,
                                   const models::TraySettings& tray, const Font& title_font,
                                   const Font& network_font) {
  const TitleSizes s = title_sizes(parts, tray);
  const BatteryStyle style{s.icon_pt, s.digit_pt, tray.batteryDigitColor, tray.showBatteryPercent};
  const std::string separator = first_characters(tray.separator, SEPARATOR_MAX_CHARACTERS);
  // Text goes straight into the title; the drawn parts are laid over it.
  struct Piece {
    std::optional<TrackedLine> line;
    std::shared_ptr<const Image> image;
    uint32_t width() const { return line ? line->width : image->width; }
    uint32_t height(uint32_t h_px) const { return line ? h_px : image->height; }
  };
  // A separator piece goes before every part after the first, whatever kind of part it is,
  // whenever the separator is not empty. Empty Text parts add no piece of their own.
  std::vector<Piece> pieces;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !separator.empty()) {
      pieces.push_back({layout_line_tracked(title_font, separator, s.text_px, 0), nullptr});
    }
    if (const auto* text = std::get_if<TrayIconPart::Text>(&parts[i].value)) {
      if (!text->text.empty()) pieces.push_back({layout_line_tracked(title_font, text->text, s.text_px, 0), nullptr});
    } else if (const auto* battery = std::get_if<TrayIconPart::Battery>(&parts[i].value)) {
      pieces.push_back({std::nullopt, painted_battery(*battery, title_font, s.h_px, style)});
    } else if (const auto* net = std::get_if<TrayIconPart::NetworkStack>(&parts[i].value)) {
      pieces.push_back({std::nullopt, std::make_shared<const Image>(rasterize_network_stack(
                                          network_font, net->up, net->down, s.h_px, s.text_px))});
    }
  }
  // None when there is nothing to draw. render_title_image then gives none too.
  if (pieces.empty()) return std::nullopt;

  // At h_px 36 the gap is round(0.72), which is 1 px.
  const uint32_t gap = uint32_t(std::lround(0.02 * s.h_px));
  uint64_t width = 0;
  uint32_t height = s.h_px;
  for (size_t i = 0; i < pieces.size(); ++i) {
    width += pieces[i].width() + (i > 0 ? gap : 0);
    height = std::max(height, pieces[i].height(s.h_px));
  }
  // The width is summed in 64 bits and kept at 1 or more. The height is the tallest piece, never
  // less than h_px.
  Image out(uint32_t(std::max<uint64_t>(width, 1)), height);
  uint32_t x = 0;
  for (const Piece& piece : pieces) {
    // Every piece is centred vertically, rounded down. Text counts as h_px tall.
    const uint32_t y = (height - piece.height(s.h_px)) / 2;
    if (piece.line) {
      draw_line_tracked(out, x, y, s.h_px, *piece.line);
    } else {
      overlay(out, *piece.image, x, y);
    }
    x += piece.width() + gap;
  }
  return out;
}

// The icon is scaled to height h_px and keeps its aspect ratio: a 64×32 icon at 36 px becomes 72
// wide. An icon with height 0 takes a square of h_px.
Image prepend_app_icon(const Image& title, const framework::RgbaImage& icon, uint32_t h_px) {
  const uint32_t w =
      icon.height == 0
          ? h_px
          : uint32_t(std::max<long>(
                std::lround(double(icon.width) * double(h_px) / double(icon.height)), 1));
  // At h_px 36 the gap is round(4.32), which is 4 px.
  const uint32_t gap = uint32_t(std::lround(0.12 * h_px));
  Image out(w + gap + title.width, std::max(title.height, h_px));
  // An icon without pixels leaves its place empty.
  const bool drawable = icon.width > 0 && icon.height > 0 &&
                        icon.rgba.size() >= size_t(icon.width) * icon.height * 4;
  if (drawable) {
    for (uint32_t y = 0; y < h_px; ++y) {
      // Nearest-neighbour sampling at pixel centres. For a 32-pixel-tall icon at h_px 36, row 35
      // samples floor(35.5·32/36) = 31. The clamp keeps the last row in range.
      const uint32_t sy = std::min(
          uint32_t(std::floor((y + 0.5) * double(icon.height) / double(h_px))), icon.height - 1);
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t sx = std::min(
            uint32_t(std::floor((x + 0.5) * double(icon.width) / double(w))), icon.width - 1);
        // Icon pixels are copied as they are, alpha included, into the empty canvas. Icon rows
        // start at the top and are not centred.
        std::copy_n(&icon.rgba[(size_t(sy) * icon.width + sx) * 4], 4,
                    &out.pixels[(size_t(y) * out.width + x) * 4]);
      }
    }
  }
  // The title is centred vertically against the taller of itself and the icon.
  overlay(out, title, w + gap, (out.height - title.height) / 2);
  return out;
}

// Any battery or network part forces an image. Text alone gets one only when should_draw_metrics
// agrees and some text is not empty; otherwise the plain-title path is taken.
bool wants_title_image(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray) {
  if (has_battery(parts) || has_network(parts)) return true;
  if (!should_draw_metrics(tray)) return false;
  return std::any_of(parts.begin(), parts.end(), [](const TrayIconPart& p) {
    const auto* text = std::get_if<TrayIconPart::Text>(&p.value);
    return text != nullptr && !text->text.empty();
  });
}

std::optional<Image> render_title_image(const std::vector<TrayIconPart>& parts,
                                        const models::TraySettings& tray,
                                        const framework::RgbaImage* app_icon) {
  // If the weight-400 face fails to load, the result is none and the caller falls back to a plain
  // title.
  const auto title_font = load_font_weight(tray.fontFamily, 400);
  if (!title_font) return std::nullopt;
  std::optional<Font> network_font;
  if (has_network(parts)) network_font = load_font_weight(tray.fontFamily, 600);
  // The weight-600 face is loaded only for a network stack. When that load fails, the title face
  // is used instead.
  auto image = compose_title(parts, tray, *title_font, network_font ? *network_font : *title_font);
  if (!image) return std::nullopt;
  // The icon is scaled to the same h_px that compose_title used.
  if (app_icon != nullptr) return prepend_app_icon(*image, *app_icon, title_sizes(parts, tray).h_px);
  return image;
}

// ---------------------------------------------------------------------------
// Delivery to the menu-bar item

namespace {

std::once_flag main_thread_once;
std::atomic<bool> main_thread_recorded{false};
// Written once by record_main_thread and published through main_thread_recorded.
std::thread::id main_thread_id;

// The single pending slot: only the newest update waits for the main thread.
std::mutex pending_tray_update_mutex;
std::optional<TrayMainUpdate> pending_tray_update;
// Set while a drain is queued or running, so at most one drain waits in the main-thread queue.
std::atomic<bool> drain_scheduled{false};
// Held while an update is applied; never taken while the slot's lock is held.
std::mutex apply_lock;

bool on_main_thread() {
  // The acquire load pairs with the release store in record_main_thread, so the id is read only
  // after it has been written. Before that call this always answers false.
  return main_thread_recorded.load(std::memory_order_acquire) &&
         main_thread_id == std::this_thread::get_id();
}

void schedule_drain(framework::AppHandle& app) {
  bool expected = false;
  // Only the caller that turns the flag from false to true queues a drain.
  if (!drain_scheduled.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  // When the queue refuses the call the flag stays set.
  (void)app.run_on_main_thread([&app] { drain_tray_updates(app); });
}

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Milliseconds of wall-clock time. A clock set before the epoch gives 0.
  return ms < 0 ? 0 : uint64_t(ms);
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

// Light and Dark decide directly. System follows the main window's theme, and no window or a
// failed theme query counts as light.
bool is_dark(framework::AppHandle& app, models::AppearanceMode appearance) {
  switch (appearance) {
    case models::AppearanceMode::Light:
      return false;
    case models::AppearanceMode::Dark:
      return true;
    case models::AppearanceMode::System:
      break;
  }
  framework::Window* main = app.get_window("main");
  if (main == nullptr) return false;
  const auto theme = main->theme();
  return theme.ok() && *theme == framework::Theme::Dark;
}

// Starts the charging animation when the flip changes the body width by more
// than a pixel.
void start_animation(framework::AppHandle& app, TrayState& state,
                     const models::TraySettings& tray, double charge, bool was_charging,
                     bool charging) {
  const auto match = match_font(tray.fontFamily, 400);
  if (!match) return;
  // Measured with the file's first face, whatever face the matcher named.
  const auto font = load_font_file(match->path, 0);
  if (!font) return;
  const BatteryStyle style{clamp_icon_pt(tray.batteryIconSizePt),
                           clamp_digit_pt(tray.batteryDigitSizePt), tray.batteryDigitColor, true};
  // This is title_sizes' height for a battery, max(icon_pt, 18)·2, with the text size ignored: a
  // 24 pt icon gives 48 px.
  const uint32_t h = uint32_t(std::lround(2.0 * std::max<uint32_t>(style.icon_pt, 18)));
  const uint8_t percent = glyph_percent(charge);
  const float prev = natural_body_width({0.0f, percent, was_charging}, *font, h, style);
  // Both widths use the same percent and no animation width, so only the charging flag differs
  // between them.
  const float now = natural_body_width({0.0f, percent, charging}, *font, h, style);
  if (std::fabs(prev - now) <= 1.0f) return;
  // Widths are stored ×100 as integers, so 23.456 is stored as 2345.
  state.anim_from_x100.store(uint64_t(prev * 100.0f), std::memory_order_relaxed);
  state.anim_to_x100.store(uint64_t(now * 100.0f), std::memory_order_relaxed);
  state.anim_start_ms.store(now_ms(), std::memory_order_relaxed);
  state.animating.store(true, std::memory_order_relaxed);
  spawn_animation_timer(app);
}

const TrayIconPart::Battery* first_battery(const std::vector<TrayIconPart>& parts) {
  for (const auto& p : parts) {
    if (const auto* b = std::get_if<TrayIconPart::Battery>(&p.value)) return b;
  }
  return nullptr;
}

const TrayIconPart::NetworkStack* first_network(const std::vector<TrayIconPart>& parts) {
  for (const auto& p : parts) {
    if (const auto* n = std::get_if<TrayIconPart::NetworkStack>(&p.value)) return n;
  }
  return nullptr;
}

}  // namespace

// call_once records the first caller's thread only, so the first call must come from the main
// thread.
void record_main_thread() {
  std::call_once(main_thread_once, [] {
    main_thread_id = std::this_thread::get_id();
    main_thread_recorded.store(true, std::memory_order_release);
  });
}

std::string visual_key(const std::string& title, const models::AppSettings& settings,
                       const std::vector<TrayIconPart>& parts, bool dark) {
  const models::TraySettings& t = settings.tray;
  std::string battery;
  if (const auto* b = first_battery(parts)) {
    battery = fmt::format("{}:{}", b->percent, b->charging ? 1 : 0);
  }
  std::string network;
  if (const auto* n = first_network(parts)) network = n->up + ":" + n->down;
  std::string metrics;
  for (size_t i = 0; i < t.metrics.size(); ++i) {
    if (i > 0) metrics += ',';
    metrics += models::TRAY_METRIC_DEBUG_NAMES[size_t(t.metrics[i])];
  }
  return fmt::format(
      "{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", title, trim_white_space(t.fontFamily),
      t.fontSizePt, bool_text(t.showIcon), bool_text(t.showAppIcon), t.batteryIconSizePt,
      t.batteryDigitSizePt, models::BATTERY_DIGIT_COLOR_NAMES[size_t(t.batteryDigitColor)],
      t.showBatteryPercent ? "1" : "0",
      t.temperatureUnit == models::TemperatureUnit::Fahrenheit ? "F" : "C", battery, network,
      bool_text(dark), models::APPEARANCE_MODE_NAMES[size_t(settings.appearance)], metrics);
}

// Ease-out cubic. Halfway through, rest is 0.5, so from 20 to 30 gives 20 + 10·0.875 = 28.75. When
// time runs out, the animation is cleared and 0 is returned, which the layout treats as no fixed
// width.
float animation_width(TrayState& state, uint64_t now) {
  if (!state.animating.load(std::memory_order_relaxed)) return 0.0f;
  const uint64_t start = state.anim_start_ms.load(std::memory_order_relaxed);
  // If the clock has gone back past the start, elapsed counts as 0.
  const float elapsed = now > start ? float(now - start) : 0.0f;
  const float t = std::min(elapsed / float(ANIMATION_MS), 1.0f);
  if (t >= 1.0f) {
    state.animating.store(false, std::memory_order_relaxed);
    return 0.0f;
  }
  const float from = float(state.anim_from_x100.load(std::memory_order_relaxed)) / 100.0f;
  const float to = float(state.anim_to_x100.load(std::memory_order_relaxed)) / 100.0f;
  const float rest = 1.0f - t;
  return from + (to - from) * (1.0f - rest * rest * rest);
}

void refresh_tray_title(framework::AppHandle& app, const models::SystemSnapshot& snapshot,
                        const models::AppSettings& settings) {
  const models::TraySettings& tray = settings.tray;
  const std::string title = tray.showIcon ? format_title(snapshot, tray) : std::string();
  const bool charging = snapshot.host.battery.isCharging;
  const std::optional<double>& charge = snapshot.host.battery.chargePercent;

  TrayState* state = app.try_state<TrayState>();
  float width = 0.0f;
  if (state != nullptr) {
    // The exchange hands each flip to exactly one caller.
    const bool was = state->last_charging.exchange(charging, std::memory_order_relaxed);
    // The animation starts only when the percent is shown and a charge is known.
    if (was != charging && tray.showBatteryPercent && charge) {
      start_animation(app, *state, tray, *charge, was, charging);
    }
    width = animation_width(*state, now_ms());
  }

  const std::vector<TrayIconPart> parts =
      tray.showIcon ? tray_metric_layout(snapshot, tray, width) : std::vector<TrayIconPart>{};
  const bool dark = is_dark(app, settings.appearance);
  const std::string key = visual_key(title, settings, parts, dark);

  bool unchanged = false;
  // The key check is skipped while animating, so every tick redraws. Without TrayState, every call
  // redraws.
  if (width == 0.0f && state != nullptr) {
    std::lock_guard lock(state->last_key_mutex);
    unchanged = state->last_key == key;
  }
  if (!unchanged) {
    const std::optional<framework::RgbaImage>& icon = app.default_window_icon();
    // The app icon is used only when showAppIcon is set and the app has a default window icon.
    const framework::RgbaImage* app_icon = tray.showAppIcon && icon ? &*icon : nullptr;
    std::optional<Image> image;
    if (wants_title_image(parts, tray)) image = render_title_image(parts, tray, app_icon);
    if (image) {
      // The pixels are moved into the update and always shown as a template image.
      dispatch_tray_main_update(app, {TrayMainUpdate::Image{std::move(image->pixels), image->width,
                                                            image->height, true}});
    } else {
      dispatch_tray_main_update(
          app, {TrayMainUpdate::Title{
                   title, app_icon ? std::optional<framework::RgbaImage>(*app_icon) : std::nullopt,
                   tray.showAppIcon}});
    }
    // The key is stored after the update has been handed off, so the next identical refresh skips
    // it.
    if (state != nullptr) {
      std::lock_guard lock(state->last_key_mutex);
      state->last_key = key;
    }
  }

  (void)app.emit_latest(TRAY_TITLE_EVENT, framework::JsonText{framework::Json(title).dump()});
  // The last title is stored on every call, changed or not.
  if (state != nullptr) {
    std::lock_guard lock(state->last_title_mutex);
    state->last_title = title;
  }
}

// On the main thread the update is applied now. Elsewhere it overwrites the slot, so if three
// updates arrive before the main thread runs, only the third is applied.
void dispatch_tray_main_update(framework::AppHandle& app, TrayMainUpdate update) {
  if (on_main_thread()) {
    std::lock_guard lock(apply_lock);
    apply_tray_main_update(app, update);
    return;
  }
  {
    std::lock_guard lock(pending_tray_update_mutex);
    pending_tray_update = std::move(update);
  }
  schedule_drain(app);
}

void apply_tray_main_update(framework::AppHandle& app, const TrayMainUpdate& update) {
  HeldTray* held = app.try_state<HeldTray>();
  // Without a held tray item the update is dropped. The setters' results are ignored.
  if (held == nullptr || !held->item) return;
  framework::TrayItem& item = *held->item;
  if (const auto* image = std::get_if<TrayMainUpdate::Image>(&update.value)) {
    (void)item.set_title("");
    (void)item.set_icon(framework::RgbaImage{image->rgba, image->width, image->height});
    (void)item.set_icon_as_template(image->is_template);
    return;
  }
  const auto& title = std::get<TrayMainUpdate::Title>(update.value);
  (void)item.set_title(title.title);
  // An icon is set only when it is wanted and present. Otherwise any earlier image icon is
  // removed.
  if (title.show_app_icon && title.app_icon) {
    (void)item.set_icon(*title.app_icon);
    (void)item.set_icon_as_template(true);
  } else {
    (void)item.set_icon(std::nullopt);
  }
}

void drain_tray_updates(framework::AppHandle& app) {
  for (;;) {
    std::optional<TrayMainUpdate> update;
    {
      std::lock_guard lock(pending_tray_update_mutex);
      // The slot's lock is released before applying, so producers can refill the slot meanwhile.
      // apply_lock orders this apply against direct applies on the main thread.
      update.swap(pending_tray_update);
    }
    if (!update) break;
    std::lock_guard lock(apply_lock);
    apply_tray_main_update(app, *update);
  }
  // Release pairs with the acq_rel exchange in schedule_drain.
  drain_scheduled.store(false, std::memory_order_release);
  // An update that arrived after the last look but before the flag was
  // cleared found a drain still queued: queue another for it.
  bool waiting = false;
  {
    std::lock_guard lock(pending_tray_update_mutex);
    waiting = pending_tray_update.has_value();
  }
  if (waiting) schedule_drain(app);
}

// Sleep is passed in, so the timing can be replaced. Each tick wakes the host poll, and a failed
// try_send is ignored.
void run_animation_ticks(framework::AppHandle& app,
                         const std::function<void(std::chrono::milliseconds)>& sleep) {
  for (int i = 0; i < ANIMATION_TICKS; ++i) {
    sleep(std::chrono::milliseconds(ANIMATION_TICK_MS));
    // Looked up on every tick: the first render may come before the poll
    // threads exist.
    if (HostPollWake* wake = app.try_state<HostPollWake>()) (void)wake->sender.try_send();
  }
}

void spawn_animation_timer(framework::AppHandle& app) {
  TrayState* state = app.try_state<TrayState>();
  // ticking counts the running timers: it is raised before the thread starts and lowered when the
  // thread ends.
  if (state != nullptr) state->ticking.fetch_add(1);
  try {
    // The detached thread holds app by reference, so the handle must outlive all ANIMATION_TICKS
    // ticks.
    std::thread([&app, state] {
      run_animation_ticks(app, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
      if (state != nullptr) state->ticking.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // Failing to create the thread is fatal.
    framework::fatal("failed to spawn thread");
  }
}

}  // namespace orvanite::tray
