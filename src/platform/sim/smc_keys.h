// The simulated SMC's key table: parsing a profile's "smc.keys" text, value
// encodings by type, and the fan behaviour that the mode and target keys drive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/smc_codec.h"

namespace orvanite::platform::sim {

inline constexpr uint32_t SMC_MAX_DATA = 32;

struct SmcKeyEntry {
  uint32_t key = 0;    // four characters, first in the most significant byte
  uint32_t type = 0;   // four characters, same packing
  uint32_t size = 0;   // reported data size (may exceed 32 in odd fixtures)
  uint8_t writable = 0;
  uint8_t pad[3] = {};
  uint8_t bytes[SMC_MAX_DATA] = {};
};

// Keys and types are the shared four-character codes.
using platform::four_cc;
using platform::four_cc_text;

// Parses a key table. One key per line:
//   KEY [TYPE] [rw] [size=N] (= NUMBER | HEX BYTES...)
// KEY is the first four characters of the line (spaces included), TYPE the
// four characters between the brackets. "= NUMBER" is encoded for the type
// (flt, fpe2, sp78, ui8, ui16, ui32, si8, si16, flag); "size=N" overrides the
// reported data size. Blank lines and lines starting with '#' are skipped.
// The result is sorted by key. An error names the offending line.
struct ParsedKeys {
  std::vector<SmcKeyEntry> keys;
  std::string error;
};
ParsedKeys parse_smc_keys(std::string_view text);

// Encodes a number for a type; none for types without a numeric encoding.
std::optional<std::vector<uint8_t>> encode_value(std::string_view type, double value);
// Decodes the value of a numeric type; none for others or too few bytes.
std::optional<double> decode_value(const SmcKeyEntry& e);

// Moves the fans on by dt seconds. A fan follows its target key when its mode
// key is non-zero or the force key "Ftst" is non-zero; otherwise its target is
// set from `load` (0..1) between its minimum and maximum. The actual speed
// approaches the target exponentially.
void advance_fans(std::vector<SmcKeyEntry>& keys, double dt_seconds, double load);

SmcKeyEntry* find_key(std::vector<SmcKeyEntry>& keys, uint32_t key);

}  // namespace orvanite::platform::sim
