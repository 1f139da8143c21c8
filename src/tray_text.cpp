/*
 * Loads fonts for the menu-bar title and draws lines of text with them. A family and weight go
 * through match_font, which asks fontconfig for a file and face index. Then load_font_file reads
 * the file through read_font_file and builds a Font, taking one face out of a collection with
 * extract_face_bytes when needed; each of these steps keeps a small cache under its own mutex.
 * Font wraps a FreeType face over the shared bytes, serialises calls with its mutex and keeps
 * rendered glyphs. layout_line_tracked turns text into glyphs and a box size, and
 * draw_line_tracked paints them black with coverage as alpha.
 */
#include "tray_text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <sys/stat.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "utf8_text.h"

namespace orvanite::tray {

// ---------------------------------------------------------------------------
// Font

struct Font::Impl {
  // FreeType reads the face from here for its whole life; file bytes are
  // shared with the file cache.
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  // Null until FT_Init_FreeType succeeds; the destructor checks for that.
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // Guards the face, whose single glyph slot each load overwrites, and the glyph cache.
  std::mutex mutex;
  // Rendering is deterministic: each glyph at each size is rasterized once.
  // Bounded, as a title draws few glyphs at few sizes.
  static constexpr size_t MAX_GLYPHS = 1024;
  // The low half is the bit pattern of px, so sizes share an entry only when bit-identical.
  std::unordered_map<uint64_t, RasterizedGlyph> glyphs;  // glyph << 32 | bits of px

  // The face is freed before the library that owns it.
  ~Impl() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

Font::Font(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Copies share impl_, so they share the face, its lock and its glyph cache.
Font::Font(const Font&) = default;
Font::Font(Font&&) noexcept = default;
Font& Font::operator=(const Font&) = default;
Font& Font::operator=(Font&&) noexcept = default;
Font::~Font() = default;

std::optional<Font> Font::from_bytes(std::vector<uint8_t> bytes) {
  return from_shared_bytes(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

std::optional<Font> Font::from_shared_bytes(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  auto impl = std::make_shared<Impl>();
  impl->bytes = std::move(bytes);
  // Null or empty bytes give no font.
  if (!impl->bytes || impl->bytes->empty()) return std::nullopt;
  if (FT_Init_FreeType(&impl->library) != 0) return std::nullopt;
  // FreeType keeps pointing into impl->bytes, which lives as long as impl.
  if (FT_New_Memory_Face(impl->library, impl->bytes->data(), FT_Long(impl->bytes->size()), 0,
                         &impl->face) != 0) {
    // Cleared so the destructor does not free a face that was never made.
    impl->face = nullptr;
    return std::nullopt;
  }
  // Sizes are applied by scaling the unscaled outline ourselves, so fractional
  // pixel sizes stay exact even in fonts that ask for whole ppem values.
  if (!FT_IS_SCALABLE(impl->face) || impl->face->units_per_EM == 0) return std::nullopt;
  return Font(std::move(impl));
}

uint32_t Font::lookup_glyph_index(char32_t c) const {
  std::lock_guard lock(impl_->mutex);
  // Locked because every copy of the font shares this face.
  return FT_Get_Char_Index(impl_->face, FT_ULong(c));
}

// A non-finite, zero or negative size counts as 0, giving zero advances and a zero outline scale.
static float usable_px(float px) { return std::isfinite(px) && px > 0.0f ? px : 0.0f; }

float Font::advance_width(uint32_t glyph, float px) const {
  std::lock_guard lock(impl_->mutex);
  // With FT_LOAD_LINEAR_DESIGN the advance is in font units and is scaled here: 1200 units at px
  // 14 in a 2048-unit em is about 8.2 pixels. A failed load gives 0.
  if (FT_Load_Glyph(impl_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_LINEAR_DESIGN) != 0) return 0.0f;
  return float(double(impl_->face->glyph->linearHoriAdvance) * usable_px(px) /
               impl_->face->units_per_EM);
}

RasterizedGlyph Font::rasterize_indexed(uint32_t glyph, float px) const {
  std::lock_guard lock(impl_->mutex);
  const uint64_t key = uint64_t(glyph) << 32 | std::bit_cast<uint32_t>(px);
  if (auto it = impl_->glyphs.find(key); it != impl_->glyphs.end()) return it->second;
  // A full cache is emptied as a whole before the new glyph goes in.
  if (impl_->glyphs.size() >= Impl::MAX_GLYPHS) impl_->glyphs.clear();
  // The entry exists before loading, so a glyph that fails to load or render keeps what was filled
  // in so far and is not retried at this size.
  RasterizedGlyph& out = impl_->glyphs[key];
  FT_Face face = impl_->face;
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_LINEAR_DESIGN) != 0) return out;
  FT_GlyphSlot slot = face->glyph;
  const double size = usable_px(px);
  out.metrics.advance_width = float(double(slot->linearHoriAdvance) * size / face->units_per_EM);
  // Only outline glyphs get coverage; others keep just their advance.
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return out;

  // Font units to 26.6 pixels.
  const auto scale = FT_Fixed(std::lround(size * 64.0 / face->units_per_EM * 65536.0));
  FT_Matrix matrix{scale, 0, 0, scale};
  FT_Outline_Transform(&slot->outline, &matrix);
  // Normal mode renders 8-bit antialiased coverage into slot->bitmap.
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return out;

  const FT_Bitmap& bm = slot->bitmap;
  out.metrics.xmin = slot->bitmap_left;
  // Subtracting the rows from the top edge gives the bottom edge: a 10-row bitmap with top 8 has
  // ymin -2.
  out.metrics.ymin = slot->bitmap_top - int32_t(bm.rows);
  out.metrics.width = bm.width;
  out.metrics.height = bm.rows;
  out.coverage.resize(size_t(bm.width) * bm.rows);
  const int pitch = std::abs(bm.pitch);
  for (unsigned row = 0; row < bm.rows; ++row) {
    // With a negative pitch the rows are taken in reverse order, stepping by its magnitude, so
    // coverage stays top to bottom.
    const unsigned src_row = bm.pitch >= 0 ? row : bm.rows - 1 - row;
    std::memcpy(out.coverage.data() + size_t(row) * bm.width, bm.buffer + size_t(src_row) * pitch,
                bm.width);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Text helpers

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // Each byte yields at most one character, so the byte count bounds the result.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = int32_t(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Advances i past one sequence and writes U+FFFD into c when it is malformed; ICU takes int32
    // indices.
    U8_NEXT_OR_FFFD(s, i, length, c);
    out.push_back(char32_t(c));
  }
  return out;
}

std::string first_characters(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size() && seen < count; ++seen) {
    const auto lead = static_cast<unsigned char>(text[end]);
    // Steps by the length the lead byte announces: 1 below 0x80, 2 below 0xE0, 3 below 0xF0, else
    // 4. For "héllo" and count 2 this stops at byte 3, giving "hé".
    end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  // A sequence cut short by the end of the text is clipped there.
  return std::string(text.substr(0, std::min(end, text.size())));
}

static bool is_system_family(std::string_view trimmed) {
  // An ASCII case-insensitive match with SYSTEM_FONT_FAMILY, so "System" and "SYSTEM" count;
  // callers trim first.
  if (trimmed.size() != SYSTEM_FONT_FAMILY.size()) return false;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != SYSTEM_FONT_FAMILY[i]) return false;
  }
  return true;
}

std::vector<std::string> font_family_list(std::string_view family) {
  const std::string_view trimmed = text::trim_white_space(family);
  if (trimmed.empty() || is_system_family(trimmed)) return {"sans-serif"};
  // For example "  Inter " gives {"Inter", "sans-serif"}.
  return {std::string(trimmed), "sans-serif"};
}

bool should_draw_metrics(const models::TraySettings& tray) {
  const std::string_view trimmed = text::trim_white_space(tray.fontFamily);
  // With the system or an empty family, only a nonzero fontSizePt calls for an image; any other
  // family always does.
  if (trimmed.empty() || is_system_family(trimmed)) return tray.fontSizePt != 0;
  return true;
}

// ---------------------------------------------------------------------------
// Font loading

static std::optional<FontMatch> ask_matcher(const std::vector<std::string>& families,
                                            float weight) {
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return std::nullopt;
  for (const std::string& name : families) {
    // Families are added in order, so the first listed is preferred and sans-serif comes last.
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  }
  // The weight is on the OpenType scale, such as 400 or 700, and is converted to fontconfig's own
  // scale.
  FcPatternAddDouble(pattern, FC_WEIGHT, FcWeightFromOpenTypeDouble(double(weight)));
  FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
  FcPatternAddInteger(pattern, FC_WIDTH, FC_WIDTH_NORMAL);
  // Configuration and default substitutions run before FcFontMatch; nullptr selects the current
  // configuration.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);

  std::optional<FontMatch> out;
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  if (match != nullptr) {
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
      if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
      // The high half of the index names a variable-font instance, not a face.
      out = FontMatch{reinterpret_cast<const char*>(file), uint32_t(index) & 0xFFFFu};
    }
    // file points into match, so it was copied into the FontMatch above before match is destroyed.
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return out;
}

// The matcher's answers depend only on its configuration, which stays as loaded
// until it is replaced; remembering them per configuration spares the costly
// substitution rules on every render.
std::optional<FontMatch> match_font(std::string_view family, float weight) {
  struct Entry {
    FcConfig* config;
    std::vector<std::string> families;
    float weight;
    std::optional<FontMatch> match;
  };
  static std::mutex mutex;
  // Entries hold the configuration pointer, so a replaced configuration misses and is asked again.
  static std::vector<Entry> entries;
  constexpr size_t MAX_ENTRIES = 32;

  std::vector<std::string> families = font_family_list(family);
  FcConfig* config = FcConfigGetCurrent();
  {
    std::lock_guard lock(mutex);
    for (const Entry& e : entries) {
      // Weight is compared exactly; a failed match is cached too and comes back as none.
      if (e.config == config && e.weight == weight && e.families == families) return e.match;
    }
  }
  // The matcher runs without the lock held.
  std::optional<FontMatch> match = ask_matcher(families, weight);
  std::lock_guard lock(mutex);
  // At 32 entries the whole list is dropped before the new entry is added.
  if (entries.size() >= MAX_ENTRIES) entries.clear();
  entries.push_back(Entry{config, std::move(families), weight, match});
  return match;
}

static std::optional<std::vector<uint8_t>> read_whole_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::vector<uint8_t> bytes;
  bool failed = false;
  // Read in place, sized by the file so it normally arrives in one read.
  struct stat info {};
  // A failed fstat or a size of 0 makes the buffer start at 64 KiB and grow.
  const bool sized = fstat(fileno(f), &info) == 0 && info.st_size > 0;
  size_t used = 0;
  // One byte beyond the size makes a complete read come back short and end the loop at once: a
  // 100000-byte file gets 100001 bytes, and the first fread returns 100000.
  bytes.resize(sized ? size_t(info.st_size) + 1 : size_t(1) << 16);
  for (;;) {
    const size_t n = std::fread(bytes.data() + used, 1, bytes.size() - used, f);
    used += n;
    // A short read ends the loop; ferror tells an error from end of file.
    if (used < bytes.size()) {
      failed = std::ferror(f) != 0;
      break;
    }
    // A full buffer means more may follow, so it doubles and reading continues after what was
    // read.
    bytes.resize(bytes.size() * 2);
  }
  std::fclose(f);
  if (failed) return std::nullopt;
  bytes.resize(used);
  return bytes;
}

// Whole font files recently read, each kept while the file on disk is unchanged,
// so that loading the title fonts on every render does not read them again.
static std::shared_ptr<const std::vector<uint8_t>> read_font_file(const std::string& path) {
  struct Entry {
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  static std::mutex mutex;
  static std::vector<Entry> entries;
  constexpr size_t MAX_ENTRIES = 4;

  struct stat info {};
  // A path that cannot be stat'ed gives no bytes, and nothing is read.
  if (stat(path.c_str(), &info) != 0) return nullptr;
  // An entry matches only while the file keeps its device, inode, size and modification time to
  // the nanosecond, so a replaced or edited file misses.
  auto same = [&](const Entry& e) {
    return e.path == path && e.device == info.st_dev && e.inode == info.st_ino &&
           e.size == info.st_size && e.modified.tv_sec == info.st_mtim.tv_sec &&
           e.modified.tv_nsec == info.st_mtim.tv_nsec;
  };
  {
    std::lock_guard lock(mutex);
    for (const Entry& e : entries) {
      if (same(e)) return e.bytes;
    }
  }
  auto read = read_whole_file(path);
  if (!read) return nullptr;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(*read));
  std::lock_guard lock(mutex);
  // Any older copy of this path is dropped; at 4 entries the oldest, at the front, goes.
  std::erase_if(entries, [&](const Entry& e) { return e.path == path; });
  if (entries.size() >= MAX_ENTRIES) entries.erase(entries.begin());
  entries.push_back(Entry{path, info.st_dev, info.st_ino, info.st_size, info.st_mtim, bytes});
  // While the file is unchanged every call returns this same pointer, which load_font_file uses as
  // its key.
  return bytes;
}

static bool is_font_collection(const std::vector<uint8_t>& data) {
  return data.size() >= 4 && std::memcmp(data.data(), "ttcf", 4) == 0;
}

static std::optional<Font> load_face(std::shared_ptr<const std::vector<uint8_t>> bytes, uint32_t index) {
  // A single font is used whole, as its bytes already are.
  if (!is_font_collection(*bytes)) return Font::from_shared_bytes(std::move(bytes));
  // Only a collection uses index; a single font above loads as face 0 whatever it is. The
  // extracted face owns new bytes.
  auto face = extract_face_bytes(*bytes, index);
  if (!face) return std::nullopt;
  return Font::from_bytes(std::move(*face));
}

std::optional<Font> load_font_file(const std::string& path, uint32_t index) {
  // The file cache hands out the same bytes while the file is unchanged, so
  // they name the face loaded from them.
  struct Entry {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint32_t index;
    std::optional<Font> font;
  };
  static std::mutex mutex;
  static std::vector<Entry> entries;
  constexpr size_t MAX_ENTRIES = 4;

  auto bytes = read_font_file(path);
  if (!bytes) return std::nullopt;
  {
    std::lock_guard lock(mutex);
    for (const Entry& e : entries) {
      // Bytes are compared by pointer, which holds because read_font_file returns the same pointer
      // for an unchanged file; failures are cached as none too.
      if (e.bytes == bytes && e.index == index) return e.font;
    }
  }
  std::optional<Font> font = load_face(bytes, index);
  std::lock_guard lock(mutex);
  std::erase_if(entries, [&](const Entry& e) { return e.bytes == bytes && e.index == index; });
  if (entries.size() >= MAX_ENTRIES) entries.erase(entries.begin());
  entries.push_back(Entry{std::move(bytes), index, font});
  // Copies of a Font share its face and glyph cache, so callers share what the cached one has
  // rendered.
  return font;
}

std::optional<Font> load_font_weight(std::string_view family, float weight) {
  auto match = match_font(family, weight);
  if (!match) return std::nullopt;
  return load_font_file(match->path, match->index);
}

// ---------------------------------------------------------------------------
// Font collections

static uint32_t be32(const std::vector<uint8_t>& d, uint64_t at) {
  // Big-endian reads; callers check first that the bytes exist.
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 |
         uint32_t(d[at + 3]);
}

static uint16_t be16(const std::vector<uint8_t>& d, uint64_t at) {
  return uint16_t(d[at] << 8 | d[at + 1]);
}

static void put_be32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  d[at] = uint8_t(v >> 24);
  d[at + 1] = uint8_t(v >> 16);
  d[at + 2] = uint8_t(v >> 8);
  d[at + 3] = uint8_t(v);
}

std::optional<std::vector<uint8_t>> extract_face_bytes(const std::vector<uint8_t>& data,
                                                       uint32_t index) {
  // Empty data is returned as empty bytes, not as a failure; other non-collection data comes back
  // as a copy.
  if (data.empty()) return std::vector<uint8_t>{};
  if (!is_font_collection(data)) return data;

  const uint64_t size = data.size();
  if (size < 12) return std::nullopt;
  // The collection header holds the tag, a version, the face count at byte 8 and a 4-byte offset
  // per face from byte 12.
  const uint32_t count = be32(data, 8);
  if (index >= count) return std::nullopt;
  const uint64_t entry = 12 + 4 * uint64_t(index);
  if (size < entry + 4) return std::nullopt;
  const uint64_t offset = be32(data, entry);
  // A face's directory must start before the next face's offset, or before the end of the data for
  // the last face.
  uint64_t bound = size;
  if (uint64_t(index) + 1 < count) {
    if (size < entry + 8) return std::nullopt;
    bound = be32(data, entry + 4);
  }
  if (offset >= bound) return std::nullopt;
  if (size < bound) return std::nullopt;

  // Rebuild the face as a single font: its table directory, then each table,
  // with every offset counted from the new start.
  if (offset + 12 > size) return std::nullopt;
  // numTables sits 4 bytes into the face's directory, after the version; the 16-byte table records
  // follow its 12-byte header.
  const uint16_t num_tables = be16(data, offset + 4);
  const uint64_t records = offset + 12;
  if (records + 16 * uint64_t(num_tables) > size) return std::nullopt;

  const size_t header = 12 + 16 * size_t(num_tables);
  // The header and records are copied as they are; only each record's offset is rewritten below.
  std::vector<uint8_t> out(data.begin() + std::ptrdiff_t(offset),
                           data.begin() + std::ptrdiff_t(offset + header));
  for (uint16_t t = 0; t < num_tables; ++t) {
    const uint64_t record = records + 16 * uint64_t(t);
    const uint64_t table_offset = be32(data, record + 8);
    const uint64_t table_length = be32(data, record + 12);
    // Tables are read wherever they lie in the whole data, not only up to bound, as faces of a
    // collection may share tables.
    if (table_offset + table_length > size) return std::nullopt;
    // The record's offset field, 8 bytes in, now points at where the table lands in out.
    put_be32(out, 12 + 16 * size_t(t) + 8, uint32_t(out.size()));
    out.insert(out.end(), data.begin() + std::ptrdiff_t(table_offset),
               data.begin() + std::ptrdiff_t(table_offset + table_length));
    // Pads with zeros to a 4-byte boundary: with 10 tables the header is 172 bytes, so a 7-byte
    // first table starts at 172 and the next at 180.
    out.resize((out.size() + 3) & ~size_t(3), 0);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Text lines

namespace {

// std::round sends halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int32_t round_away(float v) { return int32_t(std::round(v)); }

uint32_t saturating_u32(double v) {
  // NaN and values at or below 0 give 0; values past the range give the maximum.
  if (!(v > 0.0)) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

}  // namespace

TrackedLine layout_line_tracked(const Font& font, std::string_view text, float px, float tracking) {
  const std::u32string chars = decode_utf8(text);
  TrackedLine line;
  line.px = px;
  line.tracking = tracking;
  line.glyphs.reserve(chars.size());

  float pen = 0.0f;
  int32_t descent = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    // Tracking adds px * tracking between glyphs, never before the first.
    if (i > 0) pen += px * tracking;
    line.glyphs.push_back(font.rasterize_indexed(font.lookup_glyph_index(chars[i]), px));
    const GlyphMetrics& m = line.glyphs.back().metrics;
    pen += m.advance_width;
    // top starts at 0 and descent never drops below 0, so the line's height always spans the
    // baseline.
    line.top = std::max(line.top, m.ymin + int32_t(m.height));
    descent = std::max(descent, -m.ymin);
  }
  // With px 12 and tracking 0.02, three 7-pixel advances give pen 21.48 and lw 22; pad is
  // ceil(1.8) = 2, so width is 26.
  const uint32_t lw = chars.empty() ? 0 : saturating_u32(std::ceil(double(pen)));
  // At least 1, even for empty text or blank glyphs.
  line.line_h = std::max(line.top + descent, 1);

  line.pad = saturating_u32(std::ceil(double(px * 0.15f)));
  const uint64_t wide = uint64_t(lw) + 2 * uint64_t(line.pad);
  line.width = std::max<uint32_t>(uint32_t(std::min<uint64_t>(wide, std::numeric_limits<uint32_t>::max())), 1);
  return line;
}

void draw_line_tracked(Image& dst, uint32_t x0, uint32_t y0, uint32_t height, const TrackedLine& line) {
  const int64_t w = line.width;
  const int64_t h = std::max<uint32_t>(height, 1);
  // Centres the ink block vertically: a box of 11 rows and line_h 9 give block_top 1.
  const int32_t block_top = round_away(float(h - line.line_h) * 0.5f);
  float pen = float(line.pad);
  for (size_t i = 0; i < line.glyphs.size(); ++i) {
    if (i > 0) pen += line.px * line.tracking;
    const RasterizedGlyph& g = line.glyphs[i];
    const int64_t gx = round_away(pen + float(g.metrics.xmin));
    // The glyph's top edge lands top - (ymin + height) rows below the line's top.
    const int64_t gy = int64_t(block_top) + line.top - (g.metrics.ymin + int32_t(g.metrics.height));
    // The glyph's columns that fall inside the box.
    const int64_t first_col = std::max<int64_t>(0, -gx);
    // Columns left of the box or past its width are dropped; when none remain, the inner loop does
    // nothing.
    const int64_t end_col = std::min<int64_t>(g.metrics.width, w - gx);
    for (uint32_t row = 0; row < g.metrics.height; ++row) {
      const int64_t y = gy + row;
      if (y < 0 || y >= h) continue;
      const uint8_t* c = g.coverage.data() + size_t(row) * g.metrics.width;
      // x0 and y0 offset the box within dst, so the box must fit inside dst.
      uint8_t* p = dst.pixels.data() + ((size_t(y0) + size_t(y)) * dst.width + x0) * 4;
      for (int64_t col = first_col; col < end_col; ++col) {
        if (c[col] == 0) continue;
        uint8_t* q = p + size_t(gx + col) * 4;
        q[0] = q[1] = q[2] = 0;
        // Overlapping glyphs keep the larger coverage.
        q[3] = std::max(q[3], c[col]);
      }
    }
    pen += g.metrics.advance_width;
  }
}

Image rasterize_line_tracked(const Font& font, std::string_view text, uint32_t height, float px,
                             float tracking) {
  const TrackedLine line = layout_line_tracked(font, text, px, tracking);
  const uint32_t h = std::max<uint32_t>(height, 1);
  Image img(line.width, h);
  draw_line_tracked(img, 0, 0, h, line);
  return img;
}

}  // namespace orvanite::tray
