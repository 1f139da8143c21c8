/*
 * Talks to the System Management Controller through the AppleSMC user client. Each top-level read
 * or write opens its own SmcConnection, asks key_info for the key's size and type, and then sends
 * a read or write command in an 80-byte parameter block through one structure-method call.
 * smc_type_text turns the reported type into text, and decode_rpm and decode_sp78 choose a
 * decoding from that text and the byte count. Connections are move-only and close their handle on
 * destruction. A moved-from connection holds 0 and closes nothing.
 */
#include "platform/macos/smc.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/smc_codec.h"
#include "utf8_text.h"

namespace orvanite::platform::macos {

std::string smc_type_text(uint32_t data_type) {
  const std::string raw = four_cc_text(data_type);
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  // Lossy UTF-8 of four bytes. The daemon links neither ICU nor the tool
  // runner, so the decoding is done here: each maximal invalid sequence
  // becomes one U+FFFD.
  std::string out;
  size_t i = 0;
  // `need` is the count of continuation bytes. SIZE_MAX marks a byte that cannot start a sequence
  // (0x80–0xC1, 0xF5–0xFF), which becomes U+FFFD on its own.
  while (i < 4) {
    unsigned char c = b[i];
    size_t need = c < 0x80 ? 0 : (c >= 0xC2 && c <= 0xDF) ? 1 : (c >= 0xE0 && c <= 0xEF) ? 2
                                : (c >= 0xF0 && c <= 0xF4) ? 3 : SIZE_MAX;
    if (need == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = need != SIZE_MAX;
    for (size_t k = 0; ok && k < need; ++k, ++j) {
      if (j >= 4) { ok = false; break; }
      unsigned char d = b[j];
      unsigned char lo = 0x80, hi = 0xBF;
      // Only the first continuation byte has a narrower range: it rules out overlong forms after
      // E0 and F0, surrogates after ED, and code points above U+10FFFF after F4.
      if (k == 0) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (d < lo || d > hi) { ok = false; break; }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(b + i), need + 1);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i = std::max(j, i + 1);
    }
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::optional<SmcConnection> SmcConnection::open() {
  uint64_t unused = 0;
  return open(unused);
}

std::optional<SmcConnection> SmcConnection::open(uint64_t& registry_entry_id) {
  auto matching = os::io_service_matching("AppleSMC");
  if (!matching) return std::nullopt;
  os::io_service_t service = os::io_service_get_matching_service(os::IO_MAIN_PORT_DEFAULT, matching);
  if (service == 0) return std::nullopt;
  // A failed id lookup leaves 0, which SmcSession's key cache treats as just another SMC id.
  if (os::io_registry_entry_get_registry_entry_id(service, &registry_entry_id) != os::KERN_SUCCESS)
    registry_entry_id = 0;
  os::io_connect_t conn = 0;
  os::kern_return_t kr = os::io_service_open(service, os::mach_task_self(), 0, &conn);
  // The service object is released on both the success and the failure path.
  os::io_object_release(service);
  if (kr != os::KERN_SUCCESS || conn == 0) return std::nullopt;
  return SmcConnection(conn);
}

SmcConnection::SmcConnection(SmcConnection&& other) noexcept : handle_(other.handle_) {
  other.handle_ = 0;
}

SmcConnection& SmcConnection::operator=(SmcConnection&& other) noexcept {
  if (this != &other) {
    // The held handle is closed before the other's is taken; the self-move guard keeps a
    // connection from closing its own handle.
    if (handle_) os::io_service_close(handle_);
    handle_ = other.handle_;
    other.handle_ = 0;
  }
  return *this;
}

SmcConnection::~SmcConnection() {
  if (handle_) os::io_service_close(handle_);
}

os::kern_return_t SmcConnection::call(const SmcParamBlock& input, SmcParamBlock& output) {
  // The answer starts zeroed, so fields the kernel does not fill read as 0; the size it reports
  // back is not checked.
  output = SmcParamBlock{};
  size_t out_size = sizeof(SmcParamBlock);
  return os::io_connect_call_struct_method(handle_, SMC_SELECTOR, &input, sizeof(SmcParamBlock),
                                            &output, &out_size);
}

std::optional<SmcKeyInfo> SmcConnection::key_info(std::string_view key) {
  auto code = four_cc(key);
  if (!code) return std::nullopt;
  SmcParamBlock in{};
  in.key = *code;
  in.command = SMC_CMD_KEY_INFO;
  SmcParamBlock out{};
  if (call(in, out) != os::KERN_SUCCESS) return std::nullopt;
  return out.key_info;
}

std::optional<std::pair<std::string, std::vector<uint8_t>>> SmcConnection::read_bytes(
    std::string_view key) {
  auto code = four_cc(key);
  if (!code) return std::nullopt;
  auto info = key_info(key);
  if (!info) return std::nullopt;
  uint32_t size = info->data_size;
  // The bound matches the 32-byte `bytes` field; a key reporting 0 or more than 32 bytes gives
  // none.
  if (size < 1 || size > 32) return std::nullopt;
  SmcParamBlock in{};
  in.key = *code;
  in.key_info.data_size = size;
  in.command = SMC_CMD_READ;
  SmcParamBlock out{};
  if (call(in, out) != os::KERN_SUCCESS) return std::nullopt;
  // The type text comes from the key-information answer, and only `size` bytes of the read answer
  // are kept.
  return std::make_pair(smc_type_text(info->data_type), std::vector<uint8_t>(out.bytes, out.bytes + size));
}

namespace {

// The connection lives only for this one read and closes on return; the result type is whatever
// the decoder returns.
template <class Decode>
auto with_key(std::string_view key, Decode decode) -> decltype(decode(std::string(), std::vector<uint8_t>())) {
  auto conn = SmcConnection::open();
  if (!conn) return std::nullopt;
  auto read = conn->read_bytes(key);
  if (!read) return std::nullopt;
  return decode(read->first, read->second);
}

}  // namespace

// The type is compared after trimming. Unknown types fall back by length: 4 or more bytes decode
// as flt, 2–3 as fpe2. A known type with too few bytes gives none, e.g. "ui16" with 1 byte,
// without falling back.
std::optional<double> decode_rpm(std::string_view type_raw, const std::vector<uint8_t>& b) {
  std::string_view type = text::trim_white_space(type_raw);
  size_t n = b.size();
  if (type == "flt") return n >= 4 ? std::optional(flt_value(b.data())) : std::nullopt;
  if (type == "fpe2" || type == "FPE2") return n >= 2 ? std::optional(fpe2_value(b.data())) : std::nullopt;
  if (type == "ui16") return n >= 2 ? std::optional(static_cast<double>(be_u16(b.data()))) : std::nullopt;
  if (n >= 4) return flt_value(b.data());
  if (n >= 2) return fpe2_value(b.data());
  return std::nullopt;
}

std::optional<double> decode_sp78(std::string_view type_raw, const std::vector<uint8_t>& b) {
  std::string_view type = text::trim_white_space(type_raw);
  size_t n = b.size();
  if (type == "flt") return n >= 4 ? std::optional(flt_value(b.data())) : std::nullopt;
  // Any type other than flt is decoded as sp78 when it has at least 2 bytes.
  if (n >= 2) return sp78_value(b.data());
  return std::nullopt;
}

std::optional<double> read_key_rpm(std::string_view key) {
  return with_key(key, [](const std::string& t, const std::vector<uint8_t>& b) { return decode_rpm(t, b); });
}

std::optional<double> read_key_sp78(std::string_view key) {
  return with_key(key, [](const std::string& t, const std::vector<uint8_t>& b) { return decode_sp78(t, b); });
}

std::optional<uint8_t> read_key_ui8(std::string_view key) {
  // The first byte is taken whatever the reported type.
  return with_key(key, [](const std::string&, const std::vector<uint8_t>& b) -> std::optional<uint8_t> {
    return b.empty() ? std::nullopt : std::optional<uint8_t>(b[0]);
  });
}

// --- writes ------------------------------------------------------------------

namespace {

constexpr std::string_view SMC_UNAVAILABLE = "AppleSMC unavailable";
constexpr std::string_view INVALID_KEY = "invalid SMC key";

Error key_not_found(std::string_view key) { return err(fmt::format("SMC key not found: {}", key)); }

Error size_mismatch(std::string_view key, uint32_t expected, size_t got) {
  return err(fmt::format("SMC write size mismatch for {}: expected {}, got {}", key, expected, got));
}

}  // namespace

Status SmcConnection::write_bytes(std::string_view key, const std::vector<uint8_t>& data) {
  auto code = four_cc(key);
  if (!code) return err(std::string(INVALID_KEY));
  auto info = key_info(key);
  if (!info) return key_not_found(key);
  // The data's length must equal the key's reported size exactly; no padding or truncation is
  // done.
  if (info->data_size != data.size()) return size_mismatch(key, info->data_size, data.size());
  SmcParamBlock in{};
  in.key = *code;
  in.key_info.data_size = info->data_size;
  in.command = SMC_CMD_WRITE;
  std::copy_n(data.begin(), std::min(data.size(), sizeof in.bytes), in.bytes);
  SmcParamBlock out{};
  // Only the kernel call's return code counts; the SMC's result byte is not
  // looked at.
  if (call(in, out) != os::KERN_SUCCESS) {
    // Every non-success return code gets this same message.
    return err(fmt::format(
        "SMC write failed for {}: not privileged (use root SMC helper; not a chip block)", key));
  }
  return ok_status();
}

Status write_key_bytes(std::string_view key, const std::vector<uint8_t>& data) {
  auto conn = SmcConnection::open();
  if (!conn) return err(std::string(SMC_UNAVAILABLE));
  return conn->write_bytes(key, data);
}

Status write_key_rpm(std::string_view key, double rpm) {
  auto conn = SmcConnection::open();
  if (!conn) return err(std::string(SMC_UNAVAILABLE));
  if (key.size() != 4) return err(std::string(INVALID_KEY));
  auto info = conn->key_info(key);
  if (!info) return key_not_found(key);
  const std::string type_text = smc_type_text(info->data_type);
  const std::string_view type = text::trim_white_space(type_text);
  std::vector<uint8_t> encoded;
  // Only fpe2/FPE2 and flt keys are encoded; any other type is refused before anything is written.
  if (type == "fpe2" || type == "FPE2") {
    const auto bytes = fpe2_bytes(rpm);
    encoded.assign(bytes.begin(), bytes.end());
  } else if (type == "flt") {
    const auto bytes = flt_bytes(rpm);
    encoded.assign(bytes.begin(), bytes.end());
  } else {
    return err(fmt::format("unsupported SMC type for write: {}", type));
  }
  // The encoded length must match the key's reported size. write_bytes then repeats the
  // key-information call and the size check on the same connection.
  if (info->data_size != encoded.size()) return size_mismatch(key, info->data_size, encoded.size());
  return conn->write_bytes(key, encoded);
}

}  // namespace orvanite::platform::macos
