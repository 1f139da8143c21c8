#include "platform/macos/property_list.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/macos/child_process.h"

namespace orvanite::platform::macos {
namespace {

constexpr std::string_view BINARY_MAGIC = "bplist00";
constexpr size_t TRAILER_SIZE = 32;
constexpr uint16_t REPLACEMENT = 0xFFFD;

uint64_t read_be(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
  return v;
}

bool is_lead(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_trail(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Every unpaired surrogate of the UTF-16 text at `at` (`units` code units,
// big-endian) becomes U+FFFD in place.
void replace_lone_surrogates(std::string& b, size_t at, uint64_t units) {
  auto unit = [&](uint64_t k) { return static_cast<uint16_t>(read_be(b, at + 2 * k, 2)); };
  for (uint64_t k = 0; k < units; ++k) {
    const uint16_t u = unit(k);
    if (is_lead(u) && k + 1 < units && is_trail(unit(k + 1))) {
      ++k;
    } else if (is_lead(u) || is_trail(u)) {
      b[at + 2 * k] = static_cast<char>(REPLACEMENT >> 8);
      b[at + 2 * k + 1] = static_cast<char>(REPLACEMENT & 0xFF);
    }
  }
}

// libplist drops an unpaired surrogate of a binary list's UTF-16 texts. They
// are mended in the bytes before it reads them: U+FFFD is one UTF-16 unit as
// well, so no offset moves. Bytes that do not hold together are left as they
// are, for libplist to refuse.
std::string mend_binary_texts(std::string_view bytes) {
  std::string b(bytes);
  if (b.size() < BINARY_MAGIC.size() + TRAILER_SIZE) return b;
  const size_t trailer = b.size() - TRAILER_SIZE;
  const size_t offset_size = static_cast<unsigned char>(b[trailer + 6]);
  const uint64_t objects = read_be(b, trailer + 8, 8);
  const uint64_t table = read_be(b, trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || table > trailer || objects > (trailer - table) / offset_size) return b;
  for (uint64_t i = 0; i < objects; ++i) {
    const uint64_t at = read_be(b, static_cast<size_t>(table + i * offset_size), offset_size);
    if (at >= trailer) continue;
    const auto marker = static_cast<unsigned char>(b[at]);
    if ((marker >> 4) != 0x6) continue;  // not UTF-16 text
    uint64_t units = marker & 0x0F;
    size_t text = static_cast<size_t>(at) + 1;
    if (units == 0x0F) {  // the length follows as an integer object
      if (text >= trailer) continue;
      const auto int_marker = static_cast<unsigned char>(b[text]);
      const size_t width = size_t{1} << (int_marker & 0x0F);
      if ((int_marker >> 4) != 0x1 || width > 8 || trailer - text - 1 < width) continue;
      units = read_be(b, text + 1, width);
      text += 1 + width;
    }
    if (text > trailer || units > (trailer - text) / 2) continue;
    replace_lone_surrogates(b, text, units);
  }
  return b;
}

// The surrogate written as UTF-8 at `i` (ED A0..BF 80..BF), as libplist
// writes a character reference to one in an XML list; 0 when there is none.
uint16_t encoded_surrogate(std::string_view s, size_t i) {
  if (s.size() - i < 3) return 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (at(0) != 0xED || at(1) < 0xA0 || at(1) > 0xBF || at(2) < 0x80 || at(2) > 0xBF) return 0;
  return static_cast<uint16_t>(0xD000 | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F));
}

void append_utf8(std::string& out, char32_t cp) {
  out += static_cast<char>(0xF0 | (cp >> 18));
  out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// plist_free recurses once per nesting level, so a deeply nested tree would
// overflow the stack: empty the containers from the innermost outwards first.
void free_iteratively(plist_t root) {
  std::vector<plist_t> containers;
  std::vector<plist_t> stack{root};
  while (!stack.empty()) {
    plist_t node = stack.back();
    stack.pop_back();
    plist_type type = plist_get_node_type(node);
    if (type == PLIST_ARRAY) {
      containers.push_back(node);
      for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i) stack.push_back(plist_array_get_item(node, i));
    } else if (type == PLIST_DICT) {
      containers.push_back(node);
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        plist_t child = nullptr;
        plist_dict_next_item(node, it, nullptr, &child);
        if (!child) break;
        stack.push_back(child);
      }
      std::free(it);
    }
  }
  for (auto c = containers.rbegin(); c != containers.rend(); ++c) {
    if (plist_get_node_type(*c) == PLIST_ARRAY) {
      for (uint32_t n = plist_array_get_size(*c); n > 0; --n) plist_array_remove_item(*c, n - 1);
      continue;
    }
    for (uint32_t size = plist_dict_get_size(*c); size > 0;) {
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(*c, &it);
      char* key = nullptr;
      plist_t child = nullptr;
      plist_dict_next_item(*c, it, &key, &child);
      std::free(it);
      if (key) plist_dict_remove_item(*c, key);
      std::free(key);
      uint32_t left = plist_dict_get_size(*c);
      if (!child || left >= size) break;
      size = left;
    }
  }
  plist_free(root);
}

}  // namespace

void PlistFree::operator()(plist_t p) const {
  if (p) free_iteratively(p);
}

PlistPtr parse_property_list(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  std::string mended;
  if (bytes.substr(0, BINARY_MAGIC.size()) == BINARY_MAGIC) {
    mended = mend_binary_texts(bytes);
    bytes = mended;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  return PlistPtr(root);
}

std::optional<std::string> plist_string(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(node, &len);
  if (!p) return std::nullopt;
  const std::string_view s(p, static_cast<size_t>(len));
  // A pair of encoded surrogates is the character they make, as in UTF-16.
  std::string out;
  size_t done = 0;
  for (size_t i = 0; i < s.size();) {
    const uint16_t u = encoded_surrogate(s, i);
    if (u == 0) {
      ++i;
      continue;
    }
    out += utf8_lossy(s.substr(done, i - done));
    const uint16_t next = is_lead(u) ? encoded_surrogate(s, i + 3) : 0;
    if (is_trail(next)) {
      append_utf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (next - 0xDC00));
      i += 6;
    } else {
      out += "\xEF\xBF\xBD";
      i += 3;
    }
    done = i;
  }
  out += utf8_lossy(s.substr(done));
  return out;
}

}  // namespace orvanite::platform::macos
