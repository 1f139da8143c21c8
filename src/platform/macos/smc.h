// Reading the System Management Controller through the "AppleSMC" user
// client. Every access opens its own connection and closes it again; nothing is
// cached and every failure is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/iokit.h"
#include "result.h"

namespace orvanite::platform::macos {

// The user client's parameter block: 80 bytes each way, host byte order.
struct SmcVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t build = 0;
  uint8_t reserved = 0;
  uint16_t release = 0;
};

struct SmcPowerLimits {
  uint16_t version = 0;
  uint16_t length = 0;
  uint32_t cpu_limit = 0;
  uint32_t gpu_limit = 0;
  uint32_t memory_limit = 0;
};

struct SmcKeyInfo {
  uint32_t data_size = 0;
  uint32_t data_type = 0;
  uint8_t data_attributes = 0;
};

struct SmcParamBlock {
  uint32_t key = 0;
  SmcVersion version;
  SmcPowerLimits power_limits;
  SmcKeyInfo key_info;
  uint8_t result = 0;
  uint8_t status = 0;
  uint8_t command = 0;
  uint32_t data32 = 0;
  uint8_t bytes[32] = {};
};
static_assert(sizeof(SmcParamBlock) == 80);
static_assert(offsetof(SmcParamBlock, power_limits) == 12);
static_assert(offsetof(SmcParamBlock, key_info) == 28);
static_assert(offsetof(SmcParamBlock, result) == 40);
static_assert(offsetof(SmcParamBlock, command) == 42);
static_assert(offsetof(SmcParamBlock, data32) == 44);
static_assert(offsetof(SmcParamBlock, bytes) == 48);

inline constexpr uint32_t SMC_SELECTOR = 2;
inline constexpr uint8_t SMC_CMD_READ = 5;
inline constexpr uint8_t SMC_CMD_WRITE = 6;
inline constexpr uint8_t SMC_CMD_KEY_INFO = 9;

// The type text of a data type: its four bytes, most significant first, as
// lossy UTF-8 with trailing NULs removed (white space is kept: it is trimmed
// only where the type is compared).
std::string smc_type_text(uint32_t data_type);

class SmcConnection {
 public:
  static std::optional<SmcConnection> open();
  // Also names the "AppleSMC" registry entry the connection was opened on.
  static std::optional<SmcConnection> open(uint64_t& registry_entry_id);

  SmcConnection(SmcConnection&& other) noexcept;
  SmcConnection& operator=(SmcConnection&& other) noexcept;
  SmcConnection(const SmcConnection&) = delete;
  SmcConnection& operator=(const SmcConnection&) = delete;
  ~SmcConnection();

  // (type text, value bytes) of a key.
  std::optional<std::pair<std::string, std::vector<uint8_t>>> read_bytes(std::string_view key);

  // One structure-method call with a zeroed answer buffer; the kernel's
  // return code.
  os::kern_return_t call(const SmcParamBlock& input, SmcParamBlock& output);
  // The key-information call for a four-byte key.
  std::optional<SmcKeyInfo> key_info(std::string_view key);

  // Writes 1 to 32 bytes to a key whose reported size is the data's length.
  Status write_bytes(std::string_view key, const std::vector<uint8_t>& data);

  os::io_connect_t handle() const { return handle_; }

 private:
  explicit SmcConnection(os::io_connect_t handle) : handle_(handle) {}
  os::io_connect_t handle_ = 0;
};

// Value decoders by type text and value bytes.
std::optional<double> decode_rpm(std::string_view type, const std::vector<uint8_t>& bytes);
std::optional<double> decode_sp78(std::string_view type, const std::vector<uint8_t>& bytes);

std::optional<double> read_key_rpm(std::string_view key);
std::optional<double> read_key_sp78(std::string_view key);
std::optional<uint8_t> read_key_ui8(std::string_view key);

// Each opens a connection of its own around one write.
Status write_key_bytes(std::string_view key, const std::vector<uint8_t>& data);
// A speed encoded for the key's type: fpe2/FPE2 (clamped to 16383.75 rpm) or flt.
Status write_key_rpm(std::string_view key, double rpm);

}  // namespace orvanite::platform::macos
