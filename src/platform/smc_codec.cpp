/*
 * Converts between SMC four-character codes and 32-bit numbers, and between raw key bytes and
 * doubles for the flt, fpe2 and sp78 formats. Each function stands alone, reading from or filling
 * fixed-size byte arrays, with no shared state.
 */
#include "platform/smc_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace orvanite::platform {

std::optional<uint32_t> four_cc(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  uint32_t v = 0;
  // Each pass shifts the earlier bytes up 8 bits, so the first character ends up in bits 24 to 31
  // and the fourth in bits 0 to 7.
  for (unsigned char c : text) v = (v << 8) | c;
  return v;
}

std::string four_cc_text(uint32_t code) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  return s;
}

uint16_t be_u16(const uint8_t* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

double flt_value(const uint8_t* b) {
  // b[0] is the lowest byte here, the reverse of be_u16, because flt is stored little-endian.
  uint32_t bits = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                  static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return static_cast<double>(std::bit_cast<float>(bits));
}

std::array<uint8_t, 4> flt_bytes(double value) {
  const auto bits = std::bit_cast<uint32_t>(static_cast<float>(value));
  return {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits >> 16),
          static_cast<uint8_t>(bits >> 24)};
}

double fpe2_value(const uint8_t* b) { return be_u16(b) / 4.0; }

std::array<uint8_t, 2> fpe2_bytes(double value) {
  // Example: 2.6 * 4 = 10.4 rounds to 10 and reads back as 2.5. Negative inputs clamp to 0.
  const auto u = static_cast<uint16_t>(std::clamp(std::round(value * 4.0), 0.0, 65535.0));
  return {static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u & 0xFF)};
}

// The int16_t cast makes raw values at or above 0x8000 negative. For example, 0xFF80 becomes -128
// and -128 / 256 = -0.5.
double sp78_value(const uint8_t* b) { return static_cast<int16_t>(be_u16(b)) / 256.0; }

}  // namespace orvanite::platform
