// Binary property lists whose texts hold any UTF-16 code units, unpaired
// surrogates included. libplist writes only well-formed text, so the list is
// written with a stand-in character for each surrogate, whose units are then
// overwritten in the bytes.
#pragma once

#include <plist/plist.h>

#include <stdexcept>
#include <string>

namespace orvanite::testing {

// `xml` is a whole property-list document in which "@TEXT@" stands for the
// text; the text must hold a character outside ASCII (a surrogate counts), so
// that the list stores it as UTF-16.
inline std::string binary_plist_with_text(const std::string& xml, const std::u16string& units) {
  constexpr char16_t STAND_IN = u'\u4E00';
  auto is_surrogate = [](char16_t u) { return u >= 0xD800 && u <= 0xDFFF; };
  std::string stand_in_utf8, stand_in_be, real_be;
  for (char16_t u : units) {
    const char16_t s = is_surrogate(u) ? STAND_IN : u;
    if (s < 0x80) {
      stand_in_utf8 += static_cast<char>(s);
    } else if (s < 0x800) {
      stand_in_utf8 += static_cast<char>(0xC0 | (s >> 6));
      stand_in_utf8 += static_cast<char>(0x80 | (s & 0x3F));
    } else {
      stand_in_utf8 += static_cast<char>(0xE0 | (s >> 12));
      stand_in_utf8 += static_cast<char>(0x80 | ((s >> 6) & 0x3F));
      stand_in_utf8 += static_cast<char>(0x80 | (s & 0x3F));
    }
    stand_in_be += {static_cast<char>(s >> 8), static_cast<char>(s & 0xFF)};
    real_be += {static_cast<char>(u >> 8), static_cast<char>(u & 0xFF)};
  }
  std::string doc = xml;
  doc.replace(doc.find("@TEXT@"), 6, stand_in_utf8);
  plist_t root = nullptr;
  plist_from_xml(doc.data(), static_cast<uint32_t>(doc.size()), &root);
  if (!root) throw std::runtime_error("not a property list: " + doc);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(root, &bin, &len);
  plist_free(root);
  std::string bytes(bin, len);
  plist_to_bin_free(bin);
  const size_t at = bytes.find(stand_in_be);
  if (at == std::string::npos) throw std::runtime_error("the text is not stored as UTF-16");
  bytes.replace(at, real_be.size(), real_be);
  return bytes;
}

inline std::string plist_document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
}

}  // namespace orvanite::testing
