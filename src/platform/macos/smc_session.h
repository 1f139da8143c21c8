// The SMC keys of one poll, read over one connection. What the SMC cannot
// change while the Mac runs is learnt once for the process: each key's size
// and type, and which keys it does not have. Every reading is the one the
// single-key decoders of smc.h give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/macos/smc.h"

namespace orvanite::platform::macos {

class SmcSession {
 public:
  // Opens the connection; a session whose SMC cannot be opened reads nothing.
  SmcSession();

  // (type text, value bytes) of a key, as SmcConnection::read_bytes gives them.
  std::optional<std::pair<std::string, std::vector<uint8_t>>> read_bytes(std::string_view key);

  std::optional<double> read_rpm(std::string_view key);
  std::optional<double> read_sp78(std::string_view key);
  std::optional<uint8_t> read_ui8(std::string_view key);

 private:
  uint64_t smc_id_ = 0;  // before conn_: open() sets it
  std::optional<SmcConnection> conn_;
};

}  // namespace orvanite::platform::macos
