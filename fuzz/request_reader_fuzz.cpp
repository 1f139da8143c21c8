// Whatever a client sends, the daemon's reader either gives a request that
// writes back to text reading as the same request, or a non-empty error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/macos/helper_line_io.h"
#include "platform/macos/helper_proto.h"
#include "utf8_text.h"

using namespace orvanite::platform::macos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The daemon hands the reader only valid UTF-8, trimmed; the reader must
  // also survive raw bytes.
  for (std::string_view text : {bytes, orvanite::text::is_valid_utf8(bytes) ? orvanite::text::trim_white_space(bytes) : bytes}) {
    auto request = read_request(text);
    if (!request) {
      if (request.error().empty()) std::abort();
      continue;
    }
    auto again = read_request(request_text(*request));
    if (!again || !(*again == *request)) std::abort();
  }
  return 0;
}
