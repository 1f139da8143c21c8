// Whatever the daemon answers, the client's reader either gives a response
// that writes back to text reading as the same response, or a non-empty error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/macos/helper_line_io.h"
#include "platform/macos/helper_proto.h"
#include "utf8_text.h"

using namespace orvanite::platform::macos;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (std::string_view text : {bytes, orvanite::text::is_valid_utf8(bytes) ? orvanite::text::trim_white_space(bytes) : bytes}) {
    auto response = read_response(text);
    if (!response) {
      if (response.error().empty()) std::abort();
      continue;
    }
    // Text that is not valid UTF-8 may reach a string member; the writer
    // passes it on byte for byte, so it still reads back the same.
    auto again = read_response(response_text(*response));
    if (!again || !(*again == *response)) std::abort();
  }
  return 0;
}
