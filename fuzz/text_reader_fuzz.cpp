// The text reader alone, on any bytes: reading one value either succeeds or
// fails with a placed, non-empty message; and skipping a value (what the
// response reader does with unknown members) accepts every text that reading
// accepts, ending at the same byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/macos/helper_text_reader.h"

using namespace orvanite::platform::macos::helper_text;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  TextReader reader(text);
  bool read = false;
  size_t read_end = 0;
  try {
    (void)reader.parse_any();
    read_end = reader.position();
    reader.end();
    read = true;
  } catch (const ReadError& e) {
    if (!e.placed || e.message.empty() || e.line == 0) std::abort();
  }

  TextReader skipper(text);
  try {
    skipper.skip_value();
    if (read && skipper.position() != read_end) std::abort();
    skipper.end();
  } catch (const ReadError& e) {
    if (read || !e.placed || e.message.empty()) std::abort();
  }
  return 0;
}
