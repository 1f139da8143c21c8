#include "platform/macos/smc_session.h"

#include <mutex>
#include <unordered_map>

#include "platform/smc_codec.h"

namespace orvanite::platform::macos {
namespace {

// A key's answer to the key-information call. Absent: the SMC has no such
// key, or reports a size no read can have.
struct KeyInfo {
  bool present = false;
  uint32_t size = 0;
  std::string type;
};

// Learnt for the SMC whose registry entry is `smc_id`; another SMC (a
// simulated Mac swapped under a test) starts afresh.
struct KeyInfoCache {
  std::mutex mutex;
  uint64_t smc_id = 0;
  std::unordered_map<uint32_t, KeyInfo> keys;
};

KeyInfoCache& key_info_cache() {
  static KeyInfoCache cache;
  return cache;
}

std::optional<KeyInfo> known(uint64_t smc_id, uint32_t code) {
  KeyInfoCache& c = key_info_cache();
  std::lock_guard lock(c.mutex);
  if (c.smc_id != smc_id) {
    c.keys.clear();
    c.smc_id = smc_id;
  }
  auto it = c.keys.find(code);
  if (it == c.keys.end()) return std::nullopt;
  return it->second;
}

void learn(uint64_t smc_id, uint32_t code, KeyInfo info) {
  KeyInfoCache& c = key_info_cache();
  std::lock_guard lock(c.mutex);
  if (c.smc_id == smc_id) c.keys.insert_or_assign(code, std::move(info));
}

}  // namespace

SmcSession::SmcSession() : conn_(SmcConnection::open(smc_id_)) {}

std::optional<std::pair<std::string, std::vector<uint8_t>>> SmcSession::read_bytes(std::string_view key) {
  auto code = four_cc(key);
  if (!conn_ || !code) return std::nullopt;

  std::optional<KeyInfo> info = known(smc_id_, *code);
  if (!info) {
    SmcParamBlock in{};
    in.key = *code;
    in.command = SMC_CMD_KEY_INFO;
    SmcParamBlock out{};
    const os::kern_return_t kr = conn_->call(in, out);
    if (kr != os::KERN_SUCCESS) {
      // Only an answer that the key does not exist is kept; any other failure
      // may pass.
      if (kr == os::IO_RETURN_NOT_FOUND) learn(smc_id_, *code, KeyInfo{});
      return std::nullopt;
    }
    const uint32_t size = out.key_info.data_size;
    info = (size < 1 || size > 32) ? KeyInfo{} : KeyInfo{true, size, smc_type_text(out.key_info.data_type)};
    learn(smc_id_, *code, *info);
  }
  if (!info->present) return std::nullopt;

  SmcParamBlock in{};
  in.key = *code;
  in.key_info.data_size = info->size;
  in.command = SMC_CMD_READ;
  SmcParamBlock out{};
  if (conn_->call(in, out) != os::KERN_SUCCESS) return std::nullopt;
  return std::make_pair(std::move(info->type), std::vector<uint8_t>(out.bytes, out.bytes + info->size));
}

std::optional<double> SmcSession::read_rpm(std::string_view key) {
  auto read = read_bytes(key);
  return read ? decode_rpm(read->first, read->second) : std::nullopt;
}

std::optional<double> SmcSession::read_sp78(std::string_view key) {
  auto read = read_bytes(key);
  return read ? decode_sp78(read->first, read->second) : std::nullopt;
}

std::optional<uint8_t> SmcSession::read_ui8(std::string_view key) {
  auto read = read_bytes(key);
  if (!read || read->second.empty()) return std::nullopt;
  return read->second[0];
}

}  // namespace orvanite::platform::macos
