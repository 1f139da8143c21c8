/*
 * Converts numbers to and from the SMC byte encodings named by four-character type codes, parses
 * the smc.keys text into a sorted, duplicate-free key table, and steps fan speeds toward their
 * targets. parse_smc_keys uses encode_value for "=" values, and advance_fans uses decode_value and
 * encode_value to read and write the fan keys in whatever type each one has.
 */
#include "platform/sim/smc_keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

namespace orvanite::platform::sim {
namespace {

// Appends the low n bytes of v, most significant first.
void put_be(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get_be(const uint8_t* b, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

// Type codes may be padded, e.g. "ui8 " or "flt ", so trailing spaces and NULs are removed before
// comparison.
std::string trimmed(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace

// Unknown types give nullopt. Integer types clamp to their range and then truncate toward zero,
// e.g. ui8 300 gives 255 and ui8 12.9 gives 12.
std::optional<std::vector<uint8_t>> encode_value(std::string_view type_raw, double v) {
  std::string type = trimmed(type_raw);
  std::vector<uint8_t> out;
  if (type == "flt") {
    const auto bytes = flt_bytes(v);
    out.assign(bytes.begin(), bytes.end());
  } else if (type == "fpe2" || type == "FPE2") {
    const auto bytes = fpe2_bytes(v);
    out.assign(bytes.begin(), bytes.end());
  } else if (type == "sp78") {
    // Rounds v times 256, e.g. 45.5 becomes 11648 and is stored as the bytes 2D 80.
    put_be(out, static_cast<uint16_t>(static_cast<int16_t>(std::clamp(std::round(v * 256), -32768.0, 32767.0))), 2);
  } else if (type == "ui8" || type == "flag") {
    put_be(out, static_cast<uint64_t>(std::clamp(v, 0.0, 255.0)), 1);
  } else if (type == "ui16") {
    put_be(out, static_cast<uint64_t>(std::clamp(v, 0.0, 65535.0)), 2);
  } else if (type == "ui32") {
    put_be(out, static_cast<uint64_t>(std::clamp(v, 0.0, 4294967295.0)), 4);
  } else if (type == "si8") {
    put_be(out, static_cast<uint8_t>(static_cast<int8_t>(std::clamp(v, -128.0, 127.0))), 1);
  } else if (type == "si16") {
    put_be(out, static_cast<uint16_t>(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0))), 2);
  } else {
    return std::nullopt;
  }
  return out;
}

// Reads no more than SMC_MAX_DATA bytes and gives nullopt for an unknown type or an entry shorter
// than its type needs.
std::optional<double> decode_value(const SmcKeyEntry& e) {
  std::string type = trimmed(four_cc_text(e.type));
  uint32_t n = std::min(e.size, SMC_MAX_DATA);
  auto need = [&](uint32_t k) { return n >= k; };
  if (type == "flt" && need(4)) return flt_value(e.bytes);
  if ((type == "fpe2" || type == "FPE2") && need(2)) return fpe2_value(e.bytes);
  if (type == "sp78" && need(2)) return sp78_value(e.bytes);
  if ((type == "ui8" || type == "flag") && need(1)) return static_cast<double>(e.bytes[0]);
  if (type == "ui16" && need(2)) return static_cast<double>(get_be(e.bytes, 2));
  if (type == "ui32" && need(4)) return static_cast<double>(get_be(e.bytes, 4));
  if (type == "si8" && need(1)) return static_cast<int8_t>(e.bytes[0]);
  if (type == "si16" && need(2)) return static_cast<int16_t>(get_be(e.bytes, 2));
  return std::nullopt;
}

// Each line is "KEY [TYPE]" followed by tokens: "rw", "size=N", "= number" or two-digit hex bytes,
// e.g. "F0Tg [flt ] rw = 1200". The first bad line clears the keys and sets an error naming its
// line number.
ParsedKeys parse_smc_keys(std::string_view text) {
  ParsedKeys out;
  std::istringstream in{std::string(text)};
  std::string line;
  int line_no = 0;
  auto fail = [&](const std::string& why) {
    out.keys.clear();
    out.error = "smc.keys line " + std::to_string(line_no) + ": " + why;
    return out;
  };
  while (std::getline(in, line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines, and lines whose first character is '#', are skipped.
    if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#') continue;
    // Eleven characters is the shortest "KEY [TYPE]", four for the key, one space, six for the
    // bracketed type.
    if (line.size() < 11 || line[4] != ' ') return fail("expected KEY [TYPE]");
    size_t open = line.find('[', 4);
    if (open == std::string::npos || line.size() < open + 6 || line[open + 5] != ']')
      return fail("expected a four-character [TYPE]");
    SmcKeyEntry e;
    e.key = *four_cc(std::string_view(line).substr(0, 4));
    std::string type = line.substr(open + 1, 4);
    e.type = *four_cc(type);
    std::istringstream rest(line.substr(open + 6));
    std::string tok;
    std::optional<uint32_t> size_override;
    std::vector<uint8_t> bytes;
    while (rest >> tok) {
      if (tok == "rw") {
        e.writable = 1;
      } else if (tok.rfind("size=", 0) == 0) {
        // Sets the reported size independently of the bytes given.
        size_override = static_cast<uint32_t>(std::stoul(tok.substr(5)));
      } else if (tok == "=") {
        double v = 0;
        if (!(rest >> v)) return fail("expected a number after '='");
        auto enc = encode_value(type, v);
        if (!enc) return fail("no numeric encoding for type " + type);
        // An "=" value replaces any bytes given before it; hex bytes after it are appended.
        bytes = *enc;
      } else if (tok.size() == 2 && std::isxdigit(static_cast<unsigned char>(tok[0])) &&
                 std::isxdigit(static_cast<unsigned char>(tok[1]))) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
      } else {
        return fail("unexpected '" + tok + "'");
      }
    }
    if (bytes.size() > SMC_MAX_DATA) return fail("more than 32 bytes");
    std::copy(bytes.begin(), bytes.end(), e.bytes);
    // Without size=, the size is the number of bytes given, so a line with no value has size 0.
    e.size = size_override.value_or(static_cast<uint32_t>(bytes.size()));
    out.keys.push_back(e);
  }
  // Stable sorting keeps lookups binary-searchable and puts any duplicates next to each other for
  // the check below.
  std::stable_sort(out.keys.begin(), out.keys.end(),
                   [](const SmcKeyEntry& a, const SmcKeyEntry& b) { return a.key < b.key; });
  auto dup = std::adjacent_find(out.keys.begin(), out.keys.end(),
                                [](const SmcKeyEntry& a, const SmcKeyEntry& b) { return a.key == b.key; });
  if (dup != out.keys.end()) {
    std::string key = four_cc_text(dup->key);
    out.keys.clear();
    out.error = "smc.keys: key '" + key + "' given twice";
  }
  return out;
}

// Binary search: keys must be sorted by code, as parse_smc_keys leaves them.
SmcKeyEntry* find_key(std::vector<SmcKeyEntry>& keys, uint32_t key) {
  auto it = std::lower_bound(keys.begin(), keys.end(), key,
                             [](const SmcKeyEntry& e, uint32_t k) { return e.key < k; });
  return (it != keys.end() && it->key == key) ? &*it : nullptr;
}

namespace {

// Builds the fan's key name, e.g. fan 1 with "Ac" gives "F1Ac"; a name four_cc rejects means no
// key.
SmcKeyEntry* fan_key(std::vector<SmcKeyEntry>& keys, int fan, const char* suffix) {
  std::string name = "F" + std::to_string(fan) + suffix;
  auto code = four_cc(name);
  return code ? find_key(keys, *code) : nullptr;
}

// Leaves the entry unchanged when its type has no encoding or the encoding is longer than the
// entry.
void store(SmcKeyEntry& e, double v) {
  auto enc = encode_value(four_cc_text(e.type), v);
  if (enc && enc->size() <= e.size) std::memcpy(e.bytes, enc->data(), enc->size());
}

}  // namespace

// Handles as many fans as the first byte of FNum says. A nonzero Ftst, or a fan's own nonzero Md,
// keeps the fan's target as written; otherwise the target follows the load between its minimum and
// maximum. Either way the actual speed moves part of the way toward the target.
void advance_fans(std::vector<SmcKeyEntry>& keys, double dt, double load) {
  SmcKeyEntry* num = find_key(keys, *four_cc("FNum"));
  if (!num || num->size < 1) return;
  SmcKeyEntry* force = find_key(keys, *four_cc("Ftst"));
  bool forced = force && force->size >= 1 && force->bytes[0] != 0;
  // Speeds settle within a few seconds, as a real fan's do.
  constexpr double TIME_CONSTANT_S = 1.5;
  // The fraction of the gap closed this step, e.g. dt 1.5 s closes about 63% and dt 50 ms about
  // 3%.
  double step = dt > 0 ? 1.0 - std::exp(-dt / TIME_CONSTANT_S) : 0.0;
  load = std::clamp(load, 0.0, 1.0);
  for (int i = 0; i < num->bytes[0]; ++i) {
    SmcKeyEntry* ac = fan_key(keys, i, "Ac");
    SmcKeyEntry* mn = fan_key(keys, i, "Mn");
    SmcKeyEntry* mx = fan_key(keys, i, "Mx");
    SmcKeyEntry* tg = fan_key(keys, i, "Tg");
    SmcKeyEntry* md = fan_key(keys, i, "Md");
    // A fan without actual or target keys is skipped.
    if (!ac || !tg) continue;
    bool manual = forced || (md && md->size >= 1 && md->bytes[0] != 0);
    double target = decode_value(*tg).value_or(0.0);
    if (!manual) {
      double lo = mn ? decode_value(*mn).value_or(0.0) : 0.0;
      // With Mn missing the range starts at 0; with Mx missing it collapses to the minimum.
      double hi = mx ? decode_value(*mx).value_or(lo) : lo;
      // Idle below a tenth of the machine's capacity, full speed near saturation.
      double level = std::clamp((load - 0.1) / 0.8, 0.0, 1.0);
      // E.g. load 0.5 gives level 0.5; with minimum 1200 and maximum 6000 the target is 3600,
      // written back to Tg.
      target = lo + (hi - lo) * level;
      store(*tg, target);
    }
    double actual = decode_value(*ac).value_or(0.0);
    // E.g. actual 1200, target 3600 and step 0.632 give about 2717.
    store(*ac, actual + (target - actual) * step);
  }
}

}  // namespace orvanite::platform::sim
