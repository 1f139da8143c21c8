#include "platform/macos/helper_line_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace orvanite::platform::macos {

// The daemon links no ICU, so decoding and the White_Space property (a fixed
// set of 25 code points) are done here.
namespace {

// Length of the well-formed UTF-8 sequence at `i` and its code point; 0 when
// the bytes there are not one.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i <= need) return 0;
  for (size_t k = 1; k <= need; ++k) {
    const unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  return need + 1;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_line(std::string_view text) {
  size_t begin = 0;
  uint32_t cp = 0;
  while (begin < text.size()) {
    const size_t n = decode_utf8(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const size_t n = decode_utf8(text, start, cp);
    if (n != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  uint32_t cp = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string os_error_text(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

FirstLine::State FirstLine::add(std::string_view bytes) {
  if (state_ != State::Reading) return state_;
  const size_t nl = bytes.find('\n');
  const size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
  line_.append(bytes.data(), take);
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
  if (!is_valid_utf8(line_)) {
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
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        r.error = errno;
        return r;
      }
      if (ready <= 0) continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, deadline ? MSG_DONTWAIT : 0);
    if (n < 0) {
      if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      r.error = errno;
      return r;
    }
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
