/*
 * Formats system errors and collects the first line of a socket stream. FirstLine gathers the
 * bytes of successive reads and settles once into Done, TooLong or NotUtf8. read_first_line drives
 * it from recv, optionally polling against a deadline.
 */
#include "platform/macos/helper_line_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "utf8_text.h"

namespace orvanite::platform::macos {

std::string os_error_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

FirstLine::State FirstLine::add(std::string_view bytes) {
  // Once settled, further input is ignored and the settled state returned.
  if (state_ != State::Reading) return state_;
  const size_t nl = bytes.find('\n');
  const size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
  line_.append(bytes.data(), take);
  // Example: with a bound of 10 and 8 bytes held, a read of "abc\n" adds 4 bytes, making 12, so
  // the line is TooLong though its line feed came.
  if (max_bytes_ != 0 && line_.size() > max_bytes_) {
    line_.clear();
    return state_ = State::TooLong;
  }
  if (nl != std::string_view::npos) return done();
  // A full bound without a line feed can only grow past it.
  if (max_bytes_ != 0 && line_.size() == max_bytes_) {
    line_.clear();
    return state_ = State::TooLong;
  }
  return state_;
}

FirstLine::State FirstLine::finish() {
  if (state_ != State::Reading) return state_;
  return done();
}

FirstLine::State FirstLine::done() {
  // UTF-8 is checked only on the whole line, since a multi-byte character may be split between
  // reads.
  if (!text::is_valid_utf8(line_)) {
    line_.clear();
    return state_ = State::NotUtf8;
  }
  return state_ = State::Done;
}

LineRead read_first_line(int fd, size_t max_bytes,
                         std::optional<std::chrono::steady_clock::time_point> deadline) {
  LineRead r;
  FirstLine first(max_bytes);
  char buf[HELPER_READ_BUFFER];
  while (first.state() == FirstLine::State::Reading) {
    if (deadline) {
      // The deadline bounds the whole line, however the bytes trickle in.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.error = EAGAIN;
        return r;
      }
      pollfd p{fd, POLLIN, 0};
      // A time-out (0) loops back, and the next pass finds no time left and returns EAGAIN.
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        r.error = errno;
        return r;
      }
      if (ready <= 0) continue;
    }
    // With a deadline, poll has already waited, so MSG_DONTWAIT keeps a spurious wake-up from
    // blocking past it; EAGAIN then polls again.
    const ssize_t n = ::recv(fd, buf, sizeof buf, deadline ? MSG_DONTWAIT : 0);
    if (n < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      r.error = errno;
      return r;
    }
    // End of stream completes the line with what came, empty if nothing did.
    if (n == 0) {
      first.finish();
    } else {
      first.add(std::string_view(buf, static_cast<size_t>(n)));
    }
  }
  r.too_long = first.state() == FirstLine::State::TooLong;
  r.invalid_utf8 = first.state() == FirstLine::State::NotUtf8;
  r.line = first.line();
  return r;
}

}  // namespace orvanite::platform::macos
