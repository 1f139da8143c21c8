/*
 * Reads the device list of the devicectl JSON report into CoreDeviceInfo records. Each array
 * element is kept only for a phone, tablet or watch platform, and its UDID is taken from the first
 * of three places that gives one; identifiers are normalised to lower-case ASCII letters and
 * digits.
 */
#include "platform/macos/devicectl_report.h"

#include "platform/macos/child_process.h"
#include "platform/macos/tool_report.h"
#include "platform/macos/unicode_text.h"
#include "utf8_text.h"

namespace orvanite::platform::macos {
namespace {

using nlohmann::json;

// An absent path, a malformed pointer or an element that is no object all raise json exceptions,
// which read here as nullptr.
const json* at_pointer(const json& root, const char* pointer) {
  try {
    return &root.at(json::json_pointer(pointer));
  } catch (const json::exception&) {
    return nullptr;
  }
}

std::optional<std::string> trimmed_non_empty(const json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string t(text::trim_white_space(value->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<CoreDeviceInfo> read_element(const json& element) {
  const json* platform = at_pointer(element, "/hardwareProperties/platform");
  // The platform is compared ignoring ASCII case, so "ios" and "IOS" both pass; any other platform
  // drops the element.
  if (!platform || !platform->is_string()) return std::nullopt;
  const auto& p = platform->get_ref<const std::string&>();
  if (!equals_ignore_ascii_case(p, "iOS") && !equals_ignore_ascii_case(p, "iPadOS") &&
      !equals_ignore_ascii_case(p, "watchOS")) {
    return std::nullopt;
  }

  CoreDeviceInfo info;
  info.name = std::string(text::trim_white_space(text_or_empty(at_pointer(element, "/deviceProperties/name"))));
  info.marketing_name = trimmed_non_empty(at_pointer(element, "/hardwareProperties/marketingName"));
  info.product_type = trimmed_non_empty(at_pointer(element, "/hardwareProperties/productType"));

  const json* udid = at_pointer(element, "/hardwareProperties/udid");
  const json* identifier = member(element, "identifier");
  // A udid string that normalises to empty does not fall back to identifier; only the host names
  // are tried then.
  if (udid && udid->is_string()) {
    info.udid = normalize_id_token(udid->get_ref<const std::string&>());
  } else if (identifier && identifier->is_string()) {
    info.udid = normalize_id_token(identifier->get_ref<const std::string&>());
  }
  if (info.udid.empty()) {
    // A host name such as "<udid>.coredevice.local" still carries the UDID.
    const json* hosts = at_pointer(element, "/connectionProperties/potentialHostnames");
    if (hosts && hosts->is_array()) {
      for (const auto& h : *hosts) {
        std::string host = text_or_empty(&h);
        std::string token = normalize_id_token(host.substr(0, host.find('.')));
        // Only a first label longer than 15 characters counts as a UDID, so a host such as
        // "abc.local", giving "abc", is skipped.
        if (token.size() > 15) {
          info.udid = token;
          break;
        }
      }
    }
  }
  info.serial = normalize_id_token(text_or_empty(at_pointer(element, "/hardwareProperties/serialNumber")));
  return info;
}

}  // namespace

std::string normalize_id_token(std::string_view text) {
  std::string t(text::trim_white_space(text));
  std::string_view rest = t;
  while (rest.starts_with("usb:")) rest.remove_prefix(4);
  std::string out;
  for (char c : rest) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::optional<std::vector<CoreDeviceInfo>> core_devices_from_json(const json& root) {
  const json* devices = at_pointer(root, "/result/devices");
  if (!devices || !devices->is_array()) return std::nullopt;
  std::vector<CoreDeviceInfo> records;
  for (const auto& element : *devices) {
    auto info = read_element(element);
    // A serial number alone does not keep a record; an array with nothing kept still gives an
    // empty list, not none.
    if (info && (!info->name.empty() || info->marketing_name || !info->udid.empty())) {
      records.push_back(std::move(*info));
    }
  }
  return records;
}

std::optional<std::vector<CoreDeviceInfo>> core_devices_from_output(std::string_view bytes) {
  auto root = parse_report_json(bytes);
  if (!root) return std::nullopt;
  return core_devices_from_json(*root);
}

}  // namespace orvanite::platform::macos
