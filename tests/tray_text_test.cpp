/*
 * Checks how the tray picks a font family, loads fonts from files or from one face of a
 * collection, and draws text: single tracked lines and the two-line network readout with its
 * arrows. Helpers build test collections by copying whole fonts into one buffer and rewriting each
 * table offset, write bytes to temporary files, and find where ink lands through the alpha
 * channel. Two fonts count as the same face when sample_ink draws identical pixels for one fixed
 * text. Golden images read from the fixture directory must match the drawn network readout pixel
 * for pixel.
 */
#include "tray_text.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "golden_cases.h"
#include "png_io.h"
#include "tray_network.h"

using namespace orvanite::tray;
namespace fs = std::filesystem;

namespace {

// Fixed regular and bold font files on the test machine; the loading, collection and drawing tests
// read them directly and fail if they are absent.
const char* const REGULAR = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* const BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Sizes the buffer from the file size, then reads that many bytes in one call; fs::file_size
// throws if the path is missing.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  std::ifstream(path, std::ios::binary)
      .read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

// The matcher keeps its configuration for the life of the process; release it
// so the leak checker sees a clean exit.
class FontConfigRelease : public testing::Environment {
 public:
  void TearDown() override { FcFini(); }
};
// Registering at namespace scope hands the environment to the test framework, which owns it and
// runs TearDown once after all tests.
const auto* const font_config_release = testing::AddGlobalTestEnvironment(new FontConfigRelease);

// Writes big-endian, the byte order of font file headers: put32(d, 4, 0x00010000) stores 00 01 00
// 00 at bytes 4 to 7.
void put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  d[at] = uint8_t(v >> 24);
  d[at + 1] = uint8_t(v >> 16);
  d[at + 2] = uint8_t(v >> 8);
  d[at + 3] = uint8_t(v);
}

// Reads back what put32 wrote, most significant byte first.
uint32_t get32(const std::vector<uint8_t>& d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

// A collection of whole fonts: every table directory first, then all tables,
// with table offsets counted from the start of the collection.
std::vector<uint8_t> make_collection(const std::vector<std::vector<uint8_t>>& fonts) {
  // Header of 12 bytes (tag, version, face count) plus one 4-byte directory offset per face; two
  // fonts give a 20-byte header before the first directory.
  std::vector<uint8_t> out(12 + 4 * fonts.size(), 0);
  std::copy_n("ttcf", 4, out.begin());
  put32(out, 4, 0x00010000);
  put32(out, 8, uint32_t(fonts.size()));
  std::vector<size_t> dirs;
  for (size_t f = 0; f < fonts.size(); ++f) {
    // The table count sits big-endian in bytes 4 and 5 of each font's offset table.
    const uint16_t tables = uint16_t(fonts[f][4] << 8 | fonts[f][5]);
    // The face's offset is where its directory is about to be appended, so it counts from the
    // collection's start.
    put32(out, 12 + 4 * f, uint32_t(out.size()));
    dirs.push_back(out.size());
    // Copies the 12-byte offset table and its 16-byte table records; a font with 20 tables
    // contributes 12 + 320 = 332 bytes here.
    out.insert(out.end(), fonts[f].begin(), fonts[f].begin() + 12 + 16 * tables);
  }
  for (size_t f = 0; f < fonts.size(); ++f) {
    const uint16_t tables = uint16_t(fonts[f][4] << 8 | fonts[f][5]);
    for (uint16_t t = 0; t < tables; ++t) {
      // Each record holds the table's offset at byte 8 and its length at byte 12; both come from
      // the original font, whose offsets count from its own start.
      const size_t rec = 12 + 16 * size_t(t);
      const uint32_t off = get32(fonts[f], rec + 8);
      const uint32_t len = get32(fonts[f], rec + 12);
      // Points the copied record at the place the table is about to land, since the directory was
      // copied with the font's own offsets.
      put32(out, dirs[f] + rec + 8, uint32_t(out.size()));
      out.insert(out.end(), fonts[f].begin() + off, fonts[f].begin() + off + len);
      // Pads each table to a 4-byte boundary: an end at 1001 becomes 1004.
      out.resize((out.size() + 3) & ~size_t(3), 0);
    }
  }
  return out;
}

// Small collection headers for the bounds rules: "ttcf", version, count, offsets.
std::vector<uint8_t> collection_header(uint32_t count, std::vector<uint32_t> offsets,
                                       size_t total_size) {
  // Allocating at least the header and all offsets keeps every put32 in bounds; the resize to
  // total_size may then cut data off, which is how the "beyond the data" cases are built, e.g.
  // collection_header(3, {16}, 16) claims three faces but holds one offset.
  std::vector<uint8_t> d(std::max(total_size, 12 + 4 * offsets.size()), 0);
  std::copy_n("ttcf", 4, d.begin());
  put32(d, 4, 0x00010000);
  put32(d, 8, count);
  for (size_t i = 0; i < offsets.size(); ++i) put32(d, 12 + 4 * i, offsets[i]);
  d.resize(total_size);
  return d;
}

// Writing over an existing name replaces its contents, which the reload test relies on to change a
// file behind a path it already loaded.
std::string write_temp(const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path path = fs::path(testing::TempDir()) / name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              std::streamsize(bytes.size()));
  return path.string();
}

// The glyph shapes a font gives for a sample text.
std::vector<uint8_t> sample_ink(const Font& font) {
  // Draws in a 36-row image at size 24 with no tracking.
  return rasterize_line_tracked(font, "Wag 57%", 36, 24, 0).pixels;
}

// Each bound stays -1 until an inked pixel is found, so an image with no ink keeps top at -1.
struct InkBox {
  int64_t left = -1, right = -1, top = -1, bottom = -1;
};

// Scans RGBA pixels and treats any nonzero alpha (byte 3 of each 4-byte pixel) as ink; top is the
// first inked row met, bottom the last, left and right the extremes over all rows.
InkBox ink_box(const Image& img) {
  InkBox b;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      if (img.pixels[(size_t(y) * img.width + x) * 4 + 3] == 0) continue;
      if (b.left < 0 || x < b.left) b.left = x;
      if (x > b.right) b.right = x;
      if (b.top < 0) b.top = y;
      b.bottom = y;
    }
  }
  return b;
}

uint8_t alpha_at(const Image& img, uint32_t x, uint32_t y) {
  return img.pixels[(size_t(y) * img.width + x) * 4 + 3];
}

}  // namespace

// Blank names, including no-break and em spaces, and "system" in any case after trimming give only
// the generic family; other names are trimmed and keep the generic family as a fallback, and
// "systems" is not taken as "system".
TEST(FontFamilies, SystemWordAndBlanksMeanTheGenericFamily) {
  const struct {
    const char* family;
    std::vector<std::string> list;
  } cases[] = {
      {"", {"sans-serif"}},
      {" \t\n", {"sans-serif"}},
      {"\u00A0\u2003", {"sans-serif"}},
      {" System ", {"sans-serif"}},
      {"SYSTEM", {"sans-serif"}},
      {"systems", {"systems", "sans-serif"}},
      {"  DejaVu Serif\u00A0", {"DejaVu Serif", "sans-serif"}},
  };
  for (const auto& c : cases) EXPECT_EQ(font_family_list(c.family), c.list) << c.family;
}

// Metrics stay plain only when the family is blank or "system" and the size is 0; a set size or
// any other family turns drawing on, as the tab with size 9 shows.
TEST(ShouldDrawMetrics, OnlyTheAutomaticSystemFontStaysPlain) {
  const struct {
    const char* family;
    uint32_t size;
    bool draw;
  } cases[] = {
      {" System ", 0, false}, {"system", 12, true}, {"", 0, false}, {"  ", 0, false},
      {"\t", 9, true},        {"Menlo", 0, true},   {"Menlo", 14, true},
  };
  for (const auto& c : cases) {
    orvanite::models::TraySettings t;
    t.fontFamily = c.family;
    t.fontSizePt = c.size;
    EXPECT_EQ(should_draw_metrics(t), c.draw) << '"' << c.family << "\" " << c.size;
  }
}

// An unknown family falls back to the same face as the system family, while weight 600 of the
// system family draws different glyphs than weight 400.
TEST(LoadFontWeight, MatchesTheSystemFamilyAndFallsBackToIt) {
  auto system = load_font_weight(" system ", 400);
  ASSERT_TRUE(system);
  auto missing = load_font_weight("No Such Family Anywhere", 400);
  ASSERT_TRUE(missing);
  EXPECT_EQ(sample_ink(*missing), sample_ink(*system));

  auto semibold = load_font_weight("system", 600);
  ASSERT_TRUE(semibold);
  EXPECT_NE(sample_ink(*semibold), sample_ink(*system));
}

// A missing path, a directory, an empty file and bytes that are no font each give an empty result;
// only the real font file loads.
TEST(LoadFontFile, UnreadableOrUnparsableFilesGiveNoFont) {
  EXPECT_FALSE(load_font_file("/nonexistent/font.ttf", 0));
  EXPECT_FALSE(load_font_file(testing::TempDir(), 0));  // a directory cannot be read
  EXPECT_FALSE(load_font_file(write_temp("empty.ttf", {}), 0));
  EXPECT_FALSE(load_font_file(write_temp("junk.ttf", {'n', 'o', 't', ' ', 'a', ' ', 'f'}), 0));
  EXPECT_TRUE(load_font_file(REGULAR, 0));
}

// Loading a path again after its contents changed gives the new font, and after removal the path
// gives none, so an earlier load of the same path is not reused once the file differs.
TEST(LoadFontFile, ReadsAFileAgainOnceItChanged) {
  const std::string path = write_temp("changing.ttf", file_bytes(REGULAR));
  auto before = load_font_file(path, 0);
  write_temp("changing.ttf", file_bytes(BOLD));
  auto after = load_font_file(path, 0);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(sample_ink(*before), sample_ink(*load_font_file(REGULAR, 0)));
  EXPECT_EQ(sample_ink(*after), sample_ink(*load_font_file(BOLD, 0)));
  fs::remove(path);
  EXPECT_FALSE(load_font_file(path, 0));
}

// The face index chooses a font inside the collection: 0 draws like the regular file, 1 like the
// bold, and 2, one past the count, gives no font.
TEST(LoadFontFile, PicksTheRequestedFaceOfACollection) {
  const auto regular_bytes = file_bytes(REGULAR);
  const auto bold_bytes = file_bytes(BOLD);
  const std::string ttc = write_temp("pair.ttc", make_collection({regular_bytes, bold_bytes}));

  auto regular = Font::from_bytes(regular_bytes);
  auto bold = Font::from_bytes(bold_bytes);
  auto face0 = load_font_file(ttc, 0);
  auto face1 = load_font_file(ttc, 1);
  ASSERT_TRUE(regular && bold && face0 && face1);
  EXPECT_EQ(sample_ink(*face0), sample_ink(*regular));
  EXPECT_EQ(sample_ink(*face1), sample_ink(*bold));
  EXPECT_FALSE(load_font_file(ttc, 2));
}

TEST(ExtractFaceBytes, BoundsOfACollection) {
  const std::vector<uint8_t> plain = {0, 1, 0, 0, 9, 9, 9};
  // Data that is not a collection comes back unchanged whatever the index; three bytes of the tag
  // are too short to count as one.
  EXPECT_EQ(extract_face_bytes({}, 0), std::vector<uint8_t>{});
  EXPECT_EQ(extract_face_bytes(plain, 3), plain);
  EXPECT_EQ(extract_face_bytes({'t', 't', 'c'}, 0), (std::vector<uint8_t>{'t', 't', 'c'}));

  const struct {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t index;
  } none_cases[] = {
      {"shorter than the header", {'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0}, 0},
      {"index not below the count", collection_header(2, {20, 40}, 64), 2},
      {"no faces", collection_header(0, {}, 64), 0},
      {"entry beyond the data", collection_header(3, {}, 16), 1},
      {"next entry beyond the data", collection_header(3, {16}, 16), 0},
      {"offset not below the next", collection_header(2, {40, 40}, 64), 0},
      {"offsets out of order", collection_header(2, {48, 40}, 64), 0},
      {"last face starts at the end", collection_header(1, {64}, 64), 0},
      {"data ends before the next face", collection_header(2, {20, 80}, 64), 0},
      {"table directory cut short", collection_header(1, {60}, 64), 0},
  };
  for (const auto& c : none_cases) EXPECT_FALSE(extract_face_bytes(c.data, c.index)) << c.name;

  // A face whose tables lie beyond the data cannot be rebuilt either.
  auto dangling = collection_header(1, {16}, 44);
  // The face's directory starts at 16, and its 12-byte offset table plus one 16-byte record end at
  // 44, the data's end; byte 5 of that table is the low byte of the table count.
  dangling[16 + 5] = 1;              // one table
  put32(dangling, 16 + 12 + 8, 40);  // at offset 40
  put32(dangling, 16 + 12 + 12, 8);  // 8 bytes long: past the end
  EXPECT_FALSE(extract_face_bytes(dangling, 0));
  put32(dangling, 16 + 12 + 12, 4);
  // A 4-byte table at 40 ends exactly at 44, so it fits and the face can be rebuilt.
  EXPECT_TRUE(extract_face_bytes(dangling, 0));
}

TEST(RasterizeLineTracked, PadsAndCentresTheLineBlock) {
  auto font = load_font_file(REGULAR, 0);
  ASSERT_TRUE(font);

  const Image empty = rasterize_line_tracked(*font, "", 36, 24, 0);
  EXPECT_EQ(empty.width, 8u);  // ceil(24 x 0.15) = 4 on each side
  EXPECT_EQ(empty.height, 36u);
  EXPECT_EQ(ink_box(empty).top, -1);

  // "a" reaches 19 px above the baseline and "b" 1 px below: line height 20,
  // so the block starts at row 8 of 36.
  const Image ab = rasterize_line_tracked(*font, "ab", 36, 24, 0);
  const InkBox box = ink_box(ab);
  // The 20-row line block is centred in 36 rows: (36 - 20) / 2 = 8.
  EXPECT_EQ(box.top, 8);
  EXPECT_EQ(box.bottom, 8 + 20 - 1);
  // Width is the ceiling of the summed advances plus 4 px of padding on each side.
  EXPECT_EQ(ab.width, uint32_t(std::ceil(font->advance_width(font->lookup_glyph_index('a'), 24) +
                                         font->advance_width(font->lookup_glyph_index('b'), 24))) +
                          8);
  // Every pixel's colour bytes are zero; only alpha carries the glyph shapes.
  for (size_t i = 0; i < ab.pixels.size(); i += 4) {
    ASSERT_EQ(ab.pixels[i] | ab.pixels[i + 1] | ab.pixels[i + 2], 0) << "ink is black";
  }

  // Height 0 still gives one row; a block taller than the image starts above it.
  EXPECT_EQ(rasterize_line_tracked(*font, "ab", 0, 24, 0).height, 1u);
  // A 20-row block in a 10-row image starts at (10 - 20) / 2 = -5, so its ink is clipped and the
  // first inked row is row 0.
  EXPECT_EQ(ink_box(rasterize_line_tracked(*font, "ab", 10, 24, 0)).top, 0);
}

TEST(RasterizeLineTracked, TrackingGoesBetweenGlyphsOnly) {
  auto font = load_font_file(REGULAR, 0);
  ASSERT_TRUE(font);
  const Image one = rasterize_line_tracked(*font, "1", 36, 20, 0);
  // Tracking adds nothing to a single glyph, since it goes only between glyphs.
  EXPECT_EQ(rasterize_line_tracked(*font, "1", 36, 20, 0.5f), one);

  const Image tight = rasterize_line_tracked(*font, "11", 36, 20, 0);
  const Image loose = rasterize_line_tracked(*font, "11", 36, 20, 0.5f);
  // Tracking scales with the size: 0.5 x 20 = 10 px between the two glyphs, so the width grows by
  // 10 while the first glyph stays put and the second moves right by 10.
  ASSERT_EQ(loose.width, tight.width + 10);
  EXPECT_EQ(ink_box(loose).left, ink_box(tight).left);
  EXPECT_EQ(ink_box(loose).right, ink_box(tight).right + 10);
}

TEST(RasterizeNetworkStack, ArrowsAndColumnAtHeight36) {
  auto font = load_font_file(BOLD, 0);
  ASSERT_TRUE(font);
  const Image img = rasterize_network_stack(*font, "1.5 KB/s", "12 MB/s", 36, 24);
  // rh 18, lpx 20, arrows 11 wide, gap 2; the column fits the reference text.
  const uint32_t column = rasterize_line_tracked(*font, NETWORK_REFERENCE_TEXT, 18, 20, 0.02f).width;
  // Arrows, gap and text column sit side by side: 11 + 2 + column.
  ASSERT_EQ(img.width, 11 + 2 + column);
  ASSERT_EQ(img.height, 36u);

  for (uint32_t y = 0; y < 36; ++y) {
    std::string row;
    // Only the first 13 columns (arrow and gap) are checked, and only fully opaque pixels count as
    // '#'.
    for (uint32_t x = 0; x < 13; ++x) row += alpha_at(img, x, y) == 255 ? '#' : '.';
    std::string want(13, '.');
    if (y >= 3 && y <= 13) {  // up arrow widens downwards
      // The up arrow is centred on column 5 with half-width ceil(5 x (y - 3) / 10): 0 at row 3, a
      // single pixel, and 5 at row 13, all 11 columns.
      const int half = int(std::ceil(5.0 * (y - 3) / 10.0));
      want.replace(size_t(5 - half), size_t(2 * half + 1), size_t(2 * half + 1), '#');
    } else if (y >= 21 && y <= 31) {  // down arrow narrows downwards
      // The down arrow mirrors it: half-width 5 at row 21 and 0 at row 31.
      const int half = int(std::ceil(5.0 * (1.0 - (y - 21) / 10.0)));
      want.replace(size_t(5 - half), size_t(2 * half + 1), size_t(2 * half + 1), '#');
    }
    EXPECT_EQ(row, want) << "row " << y;
  }

  const Image wide = rasterize_network_stack(*font, "1234567 MB/s", "0.0 B/s", 36, 24);
  const uint32_t wide_line = rasterize_line_tracked(*font, "1234567 MB/s", 18, 20, 0.02f).width;
  EXPECT_GT(wide_line, column);
  // Text wider than the reference widens the column to that text, so the image is 13 + its width.
  EXPECT_EQ(wide.width, 13 + wide_line);
}

TEST(RasterizeNetworkStack, TinyHeightClipsTheArrows) {
  auto font = load_font_file(BOLD, 0);
  ASSERT_TRUE(font);
  const Image img = rasterize_network_stack(*font, "1 B/s", "2 B/s", 2, 24);
  // rh 1, lpx 10, arrow 7, gap 1: the up arrow's tip is row 0, the down
  // arrow's widest row lands on row 1.
  const uint32_t column = rasterize_line_tracked(*font, NETWORK_REFERENCE_TEXT, 1, 10, 0.02f).width;
  ASSERT_EQ(img.width, 7 + 1 + column);
  ASSERT_EQ(img.height, 2u);
  std::string rows[2];
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 8; ++x) rows[y] += alpha_at(img, x, y) == 255 ? '#' : '.';
  }
  // Within the 7 arrow columns the tip sits at the centre, column 3, and column 7 is the blank
  // gap.
  EXPECT_EQ(rows[0], "...#....");
  EXPECT_EQ(rows[1], "#######.");
}

TEST(RasterizeNetworkStack, MatchesGoldenImages) {
  const Font bold = *load_font_file(orvanite::devtools::GOLDEN_BOLD_FONT, 0);
  for (const auto& g : orvanite::devtools::golden_networks()) {
    // Each golden case names its PNG under the tray fixtures; draw_golden_network must reproduce
    // it exactly, size and every pixel byte.
    const auto golden = orvanite::devtools::read_png(std::string(ORVANITE_TEST_FIXTURES) + "/tray/" + g.file);
    ASSERT_TRUE(golden) << g.file;
    const Image img = orvanite::devtools::draw_golden_network(g, bold);
    ASSERT_EQ(img.width, golden->width) << g.file;
    ASSERT_EQ(img.height, golden->height) << g.file;
    EXPECT_TRUE(img.pixels == golden->pixels) << g.file << " differs";
  }
}
