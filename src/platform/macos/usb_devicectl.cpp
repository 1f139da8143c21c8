/*
 * Asks devicectl for its device list through a freshly created temporary file, then uses the
 * matching records to improve USB phone, tablet and watch entries. list_core_devices produces the
 * records. merge_core_device_info matches each device's id against record UDIDs and serials, and
 * replaces only values that look generic.
 */
#include "platform/macos/usb_devicectl.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/macos/child_process.h"
#include "platform/macos/tool_report.h"
#include "platform/macos/unicode_text.h"
#include "utf8_text.h"

namespace orvanite::platform::macos {
namespace {

using models::AppleDevice;
using models::ConnectionKind;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Missing, blank, 0x-prefixed or all-hex texts count as placeholders, so "0x12a8" and "12A8" are
// replaced while "iPhone14,2" is kept.
bool is_placeholder_model(const std::optional<std::string>& model) {
  if (!model) return true;
  std::string t(text::trim_white_space(*model));
  if (t.empty()) return true;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) return true;
  for (char c : t) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::vector<CoreDeviceInfo>> list_core_devices() {
  using namespace std::chrono;
  auto since_epoch = system_clock::now().time_since_epoch();
  // A clock before the epoch gives no usable nanosecond count for the file name, so the listing is
  // skipped.
  if (since_epoch.count() < 0) return std::nullopt;
  auto ns = duration_cast<nanoseconds>(since_epoch).count();

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::string path = (dir / ("orvanite-devicectl-" + std::to_string(ns) + ".json")).string();
  if (!text::is_valid_utf8(path)) return std::nullopt;

  // The temporary directory may be shared with other users: claim the name
  // first, private to us, so a planted file or link is never written or read.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  ::close(fd);

  auto run = run_child({"xcrun", "devicectl", "list", "devices", "--json-output", path});
  // The file is read only when the tool was started. It is removed either way before the result is
  // examined, so no temporary file is left behind.
  auto file = run ? read_file(path) : std::nullopt;
  std::filesystem::remove(path, ec);
  if (!run) return std::nullopt;

  const std::string* bytes = nullptr;
  // The file's contents are preferred; standard output serves only when the file is empty or
  // unreadable and the tool exited 0.
  if (file && !file->empty()) {
    bytes = &*file;
  } else if (run->exit_status == 0 && !run->stdout_bytes.empty()) {
    bytes = &run->stdout_bytes;
  } else {
    return std::nullopt;
  }
  return core_devices_from_output(*bytes);
}

void merge_core_device_info(std::vector<AppleDevice>& devices, const std::vector<CoreDeviceInfo>& records) {
  for (auto& d : devices) {
    if (d.connection != ConnectionKind::Usb || !is_phone_tablet_or_watch(d.kind)) continue;
    std::string t1 = normalize_id_token(d.id);
    // Ids of the form "usb:<serial>" are also tried without the prefix. A match needs the record's
    // UDID to contain a token or its serial to equal one, and the first matching record wins.
    std::string t2 = d.id.starts_with("usb:") ? normalize_id_token(std::string_view(d.id).substr(4)) : "";
    auto matches = [&](const CoreDeviceInfo& r) {
      for (const std::string* t : {&t1, &t2}) {
        if (!t->empty() && (r.udid.find(*t) != std::string::npos || r.serial == *t)) return true;
      }
      return false;
    };
    const CoreDeviceInfo* record = nullptr;
    for (const auto& r : records) {
      if (matches(r)) {
        record = &r;
        break;
      }
    }
    if (!record) continue;

    std::string generic = ascii_lower(text::trim_white_space(d.name));
    if ((generic.empty() || generic == "mac" || generic == "ipad" || generic == "watch" || generic == "iphone" ||
         generic == "apple watch") &&
        !record->name.empty()) {
      d.name = record->name;
    }
    // The marketing name is preferred over the product type, and neither replaces a model that
    // already looks real.
    if (is_placeholder_model(d.model)) {
      if (record->marketing_name) {
        d.model = record->marketing_name;
      } else if (record->product_type) {
        d.model = record->product_type;
      }
    }
  }
}

}  // namespace orvanite::platform::macos
