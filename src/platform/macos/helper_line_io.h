// Line I/O of the helper socket, on both sides: the first line of a stream,
// bounded in size (and, for a blocking reader, in time), checked as UTF-8 and
// trimmed. The bytes come from an untrusted peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvanite::platform::macos {

inline constexpr size_t HELPER_READ_BUFFER = 8192;
inline constexpr std::string_view INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

// A system error as "<description> (os error <n>)".
std::string os_error_text(int errnum);

// The first line of a stream, taken as its bytes arrive: up to and including
// the first "\n", or to the end of the stream. Bytes after the line feed are
// dropped.
class FirstLine {
 public:
  enum class State {
    Reading,  // more bytes are wanted
    Done,     // line() holds the line; valid UTF-8
    TooLong,  // no "\n" within the bound
    NotUtf8,
  };

  // max_bytes bounds the line, its "\n" included; 0 leaves it unbounded.
  explicit FirstLine(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The bytes of one read.
  State add(std::string_view bytes);
  // The stream ended; the line is whatever came (empty when nothing did).
  State finish();

  State state() const { return state_; }
  const std::string& line() const { return line_; }

 private:
  State done();

  size_t max_bytes_;
  std::string line_;
  State state_ = State::Reading;
};

struct LineRead {
  std::string line;
  int error = 0;  // errno of a failed read; EAGAIN when the deadline passed
  bool invalid_utf8 = false;
  bool too_long = false;  // no "\n" within max_bytes
};

// Reads the first line of a blocking stream through a HELPER_READ_BUFFER-byte
// buffer. With a deadline, the whole line must have come by then.
LineRead read_first_line(int fd, size_t max_bytes,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace orvanite::platform::macos
