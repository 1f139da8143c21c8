// The SMC's codes and value encodings, shared by the SMC access in
// platform/macos and the simulated SMC: four-character codes (keys and
// types) as 32-bit numbers, and the number formats both sides read or write.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanite::platform {

// Four characters packed with the first in the most significant byte; none
// unless the text is exactly four bytes.
std::optional<uint32_t> four_cc(std::string_view text);
// The four bytes of a code, most significant first, as they are (NULs kept).
std::string four_cc_text(uint32_t code);

// A big-endian 16-bit number.
uint16_t be_u16(const uint8_t* bytes);
// "flt ": an IEEE single in little-endian order (the SMC's own), 4 bytes.
double flt_value(const uint8_t* bytes);
std::array<uint8_t, 4> flt_bytes(double value);
// "fpe2": unsigned fixed point with two fraction bits, big-endian, 2 bytes;
// written rounded to the nearest quarter within 0..16383.75.
double fpe2_value(const uint8_t* bytes);
std::array<uint8_t, 2> fpe2_bytes(double value);
// "sp78": signed fixed point with eight fraction bits, big-endian, 2 bytes.
double sp78_value(const uint8_t* bytes);

}  // namespace orvanite::platform
