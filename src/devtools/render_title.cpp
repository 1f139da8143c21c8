// Development tool: renders a title layout to a PNG so the glyphs can be looked
// at, and writes the golden images of the tests.
//
//   orvanite-render-title [options] PART... OUT.png
//     PART: text:TEXT | battery:PERCENT[:charging] | net:UP:DOWN
//     --font FILE --bold-font FILE   pinned fonts instead of the matched family
//     --family NAME --font-pt N --icon-pt N --digit-pt N --separator S
//     --colour auto|light|dark --hide-percent --scale N (nearest-neighbour zoom)
//   orvanite-render-title --goldens DIR
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "golden_cases.h"
#include "png_io.h"
#include "tray_metrics.h"
#include "tray_title_image.h"

using namespace orvanite;
using tray::TrayIconPart;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: orvanite-render-title [--font FILE] [--bold-font FILE] [--family NAME]\n"
               "         [--font-pt N] [--icon-pt N] [--digit-pt N] [--separator S]\n"
               "         [--colour auto|light|dark] [--hide-percent] [--scale N] PART... OUT.png\n"
               "       orvanite-render-title --goldens DIR\n"
               "PART: text:TEXT | battery:PERCENT[:charging] | net:UP:DOWN\n");
  // Exit status 2 marks a bad invocation, while 1 marks a runtime failure.
  return 2;
}

std::optional<tray::Font> must_load(const std::string& path) {
  // Loads face index 0 of the file and prints a message on failure.
  auto font = tray::load_font_file(path, 0);
  if (!font) std::fprintf(stderr, "cannot load font %s\n", path.c_str());
  return font;
}

int write_goldens(const std::string& dir) {
  auto regular = must_load(devtools::GOLDEN_REGULAR_FONT);
  auto bold = must_load(devtools::GOLDEN_BOLD_FONT);
  if (!regular || !bold) return 1;
  // The first file that fails to write stops the whole run with status 1.
  auto save = [&](const std::string& file, const tray::Image& img) {
    const std::string path = dir + "/" + file;
    if (!devtools::write_png(path, img)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return false;
    }
    std::printf("%s %ux%u\n", path.c_str(), img.width, img.height);
    return true;
  };
  for (const auto& g : devtools::golden_batteries()) {
    if (!save(g.file, devtools::draw_golden_battery(g, *regular))) return 1;
  }
  for (const auto& g : devtools::golden_networks()) {
    if (!save(g.file, devtools::draw_golden_network(g, *bold))) return 1;
  }
  for (const auto& g : devtools::golden_titles()) {
    const auto& tray = g.settings.tray;
    // Titles are laid out from the golden snapshot and settings, the same way the menu-bar item
    // gets them.
    const auto parts = tray::tray_metric_layout(g.snapshot, tray, 0.0f);
    auto img = tray::compose_title(parts, tray, *regular, *bold);
    if (!img) {
      std::fprintf(stderr, "%s draws nothing\n", g.file);
      return 1;
    }
    if (g.with_app_icon) {
      const tray::Image icon = devtools::golden_app_icon();
      // The icon is scaled into a strip as tall as the title.
      img = tray::prepend_app_icon(*img, {icon.pixels, icon.width, icon.height},
                                   tray::title_sizes(parts, tray).h_px);
    }
    if (!save(g.file, *img)) return 1;
  }
  return 0;
}

// Nearest-neighbour zoom: output pixel (x, y) copies source pixel (x / scale, y / scale). With
// scale 3, output columns 0 to 2 all read source column 0.
tray::Image zoom(const tray::Image& img, uint32_t scale) {
  tray::Image out(img.width * scale, img.height * scale);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      std::memcpy(&out.pixels[(size_t(y) * out.width + x) * 4],
                  &img.pixels[(size_t(y / scale) * img.width + x / scale) * 4], 4);
    }
  }
  return out;
}

std::optional<TrayIconPart> parse_part(const std::string& spec) {
  // rfind with position 0 acts as a prefix test.
  if (spec.rfind("text:", 0) == 0) return TrayIconPart::Text{spec.substr(5)};
  if (spec.rfind("battery:", 0) == 0) {
    const std::string rest = spec.substr(8);
    // atoi stops at the first non-digit, so "57:charging" gives 57, and a non-numeric value gives
    // 0%. The charging flag is set if ":charging" appears anywhere after the prefix.
    const int percent = std::atoi(rest.c_str());
    if (percent < 0 || percent > 100) return std::nullopt;
    return TrayIconPart::Battery{0.0f, uint8_t(percent),
                                 rest.find(":charging") != std::string::npos};
  }
  if (spec.rfind("net:", 0) == 0) {
    const std::string rest = spec.substr(4);
    // The text is split at the first colon, so "net:1.5 KB/s:12 MB/s" gives up "1.5 KB/s" and down
    // "12 MB/s", and any later colons stay in the down text.
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return TrayIconPart::NetworkStack{rest.substr(0, colon), rest.substr(colon + 1)};
  }
  return std::nullopt;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // Golden mode needs exactly two arguments; anything else is parsed as a render.
  if (args.size() == 2 && args[0] == "--goldens") return write_goldens(args[1]);

  models::TraySettings tray = models::TraySettings::default_();
  // The default separator is replaced with a single space.
  tray.separator.assign(1, ' ');
  std::string font_file;
  std::string bold_file;
  uint32_t scale = 1;
  std::vector<TrayIconPart> parts;
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    // Consumes the following argument by advancing i, so the loop skips it.
    auto value = [&]() -> const std::string& { return args[++i]; };
    if (a == "--font" && has_value) font_file = value();
    else if (a == "--bold-font" && has_value) bold_file = value();
    else if (a == "--family" && has_value) tray.fontFamily = value();
    else if (a == "--font-pt" && has_value) tray.fontSizePt = uint32_t(std::atoi(value().c_str()));
    else if (a == "--icon-pt" && has_value) tray.batteryIconSizePt = uint32_t(std::atoi(value().c_str()));
    else if (a == "--digit-pt" && has_value) tray.batteryDigitSizePt = uint32_t(std::atoi(value().c_str()));
    else if (a == "--separator" && has_value) tray.separator = value();
    else if (a == "--scale" && has_value) scale = uint32_t(std::max(1, std::atoi(value().c_str())));
    else if (a == "--hide-percent") tray.showBatteryPercent = false;
    else if (a == "--colour" && has_value) {
      const std::string c = value();
      tray.batteryDigitColor = c == "dark"    ? models::BatteryDigitColor::Dark
                               : c == "light" ? models::BatteryDigitColor::Light
                                              : models::BatteryDigitColor::Auto;
    } else if (i + 1 == args.size()) out = a;
    else if (auto part = parse_part(a)) parts.push_back(*part);
    else return usage();
  }
  if (out.empty() || parts.empty()) return usage();

  std::optional<tray::Image> img;
  if (font_file.empty()) {
    // With no font file, the title is rendered through the matcher using the family from the
    // settings.
    img = tray::render_title_image(parts, tray, nullptr);
  } else {
    auto regular = must_load(font_file);
    auto bold = bold_file.empty() ? std::nullopt : must_load(bold_file);
    // The bold face falls back to the regular one. If the regular font fails to load, img stays
    // empty and the run fails with "no title font".
    if (regular) img = tray::compose_title(parts, tray, *regular, bold ? *bold : *regular);
  }
  if (!img) {
    std::fprintf(stderr, "no title font\n");
    return 1;
  }
  if (!devtools::write_png(out, scale > 1 ? zoom(*img, scale) : *img)) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  // The printed size is the size before zooming.
  std::printf("%s %ux%u\n", out.c_str(), img->width, img->height);
  return 0;
}

int main(int argc, char** argv) {
  // The program name is left out of the argument list.
  const int status = run(std::vector<std::string>(argv + 1, argv + argc));
  // Releases the matcher's configuration so leak checkers see a clean exit.
  FcFini();
  return status;
}
