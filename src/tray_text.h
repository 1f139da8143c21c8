// Fonts of the menu-bar title and the text-line rasterizer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models.h"

namespace orvanite::tray {

// One element of the title image.
struct TrayIconPart {
  struct Battery {
    float anim_width = 0.0f;  // body width a running charging animation wants; 0 when none runs
    uint8_t percent = 0;      // 0..100
    bool charging = false;
    bool operator==(const Battery&) const = default;
  };
  struct NetworkStack {
    std::string up;
    std::string down;
    bool operator==(const NetworkStack&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  std::variant<Battery, NetworkStack, Text> value;

  TrayIconPart(Battery b) : value(std::move(b)) {}
  TrayIconPart(NetworkStack n) : value(std::move(n)) {}
  TrayIconPart(Text t) : value(std::move(t)) {}
  bool operator==(const TrayIconPart&) const = default;
};

// Straight-alpha RGBA, 4 bytes a pixel, rows top to bottom; zero is transparent.
struct Image {
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;

  Image() = default;
  Image(uint32_t w, uint32_t h) : pixels(size_t(w) * h * 4, 0), width(w), height(h) {}
  bool operator==(const Image&) const = default;
};

struct GlyphMetrics {
  int32_t xmin = 0;
  int32_t ymin = 0;  // bottom edge of the bitmap relative to the baseline, y up
  uint32_t width = 0;
  uint32_t height = 0;
  float advance_width = 0.0f;
};

struct RasterizedGlyph {
  GlyphMetrics metrics;
  std::vector<uint8_t> coverage;  // width x height, row-major
};

// A scalable font held in memory, rendered unhinted at any pixel size.
// Safe to share between threads: calls are serialised inside. Copies share
// the face and what it has rendered: a glyph is rasterized once per size.
class Font {
 public:
  // Face 0 of the bytes; none when they do not parse.
  static std::optional<Font> from_bytes(std::vector<uint8_t> bytes);
  static std::optional<Font> from_shared_bytes(std::shared_ptr<const std::vector<uint8_t>> bytes);

  Font(const Font&);
  Font(Font&&) noexcept;
  Font& operator=(const Font&);
  Font& operator=(Font&&) noexcept;
  ~Font();

  // Glyph 0 for a character the font does not map.
  uint32_t lookup_glyph_index(char32_t c) const;
  float advance_width(uint32_t glyph, float px) const;
  RasterizedGlyph rasterize_indexed(uint32_t glyph, float px) const;

  // The same for this font and its copies only.
  const void* identity() const { return impl_.get(); }

 private:
  struct Impl;
  explicit Font(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// What the platform font matcher picked.
struct FontMatch {
  std::string path;
  uint32_t index = 0;
};

inline constexpr std::string_view SYSTEM_FONT_FAMILY = "system";

// A save keeps this many characters of the tray separator, and the title draws
// no more of it whatever the settings file holds: room for any separator, and a
// bound on what every render draws.
inline constexpr size_t SEPARATOR_MAX_CHARACTERS = 16;

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(std::string_view text, size_t count);

// The family list handed to the matcher: the trimmed family then the generic
// sans-serif family, or the generic family alone for the system font.
std::vector<std::string> font_family_list(std::string_view family);

std::optional<FontMatch> match_font(std::string_view family, float weight);

// Reads a font file and loads face `index` of it. While the file is unchanged,
// the face loaded last time.
std::optional<Font> load_font_file(const std::string& path, uint32_t index);

std::optional<Font> load_font_weight(std::string_view family, float weight);

// The bytes to load as face 0: the data itself, or face `index` of a collection
// rebuilt as a single-face font.
std::optional<std::vector<uint8_t>> extract_face_bytes(const std::vector<uint8_t>& data,
                                                       uint32_t index);

// Whether even a text-only title is drawn as an image.
bool should_draw_metrics(const models::TraySettings& tray);

// One line of text laid out for drawing: its glyphs and the width of its box
// (the advance and a pad on either side).
struct TrackedLine {
  std::vector<RasterizedGlyph> glyphs;
  float px = 0.0f;
  float tracking = 0.0f;
  uint32_t width = 1;
  uint32_t pad = 0;
  int32_t top = 0;     // the tallest glyph's top above the baseline
  int32_t line_h = 1;  // from the lowest glyph bottom to that top
};

TrackedLine layout_line_tracked(const Font& font, std::string_view text, float px, float tracking);

// Draws the line centred in the box of `dst` at (x0, y0), `height` rows high
// (at least 1) and the line's width wide, which must lie inside `dst`. Ink
// outside the box is dropped; inside, the text's colour is written and the
// coverage never shrinks.
void draw_line_tracked(Image& dst, uint32_t x0, uint32_t y0, uint32_t height, const TrackedLine& line);

// The line in an image of its own, its box.
Image rasterize_line_tracked(const Font& font, std::string_view text, uint32_t height, float px,
                             float tracking);

// Characters of a UTF-8 text; a malformed sequence reads as U+FFFD.
std::u32string decode_utf8(std::string_view text);

}  // namespace orvanite::tray
