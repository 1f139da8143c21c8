// The first-line reader on any bytes, fed in pieces of any sizes (the daemon
// gets them as the peer sends them): the outcome is the same as when the
// whole stream comes in one read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/macos/helper_line_io.h"
#include "utf8_text.h"

using namespace orvanite::platform::macos;

namespace {

FirstLine::State feed(std::string_view bytes, size_t max, const uint8_t* cuts, size_t ncuts,
                      std::string& line) {
  FirstLine first(max);
  size_t k = 0;
  while (!bytes.empty() && first.state() == FirstLine::State::Reading) {
    const size_t n = ncuts ? 1 + cuts[k++ % ncuts] % bytes.size() : bytes.size();
    first.add(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  first.finish();
  line = first.line();
  return first.state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first bytes choose the bound and the piece sizes; the rest is the
  // stream.
  if (size < 2) return 0;
  const size_t max = data[0] % 4 == 0 ? 0 : 1 + data[0] % 64;
  const size_t ncuts = data[1] % 8;
  if (size < 2 + ncuts) return 0;
  const uint8_t* cuts = data + 2;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2 + ncuts), size - 2 - ncuts);

  std::string whole_line, pieces_line;
  const auto whole = feed(bytes, max, nullptr, 0, whole_line);
  const auto pieces = feed(bytes, max, cuts, ncuts, pieces_line);
  if (whole != pieces || whole_line != pieces_line) std::abort();
  if (whole == FirstLine::State::Done) {
    if (!orvanite::text::is_valid_utf8(whole_line)) std::abort();
    if (max != 0 && whole_line.size() > max) std::abort();
    const size_t nl = whole_line.find('\n');
    if (nl != std::string::npos && nl + 1 != whole_line.size()) std::abort();
  }
  return 0;
}
