#include "platform/macos/helper_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/macos/helper_line_io.h"
#include "utf8_text.h"

namespace orvanite::platform::macos::helper_client {
namespace {

using Clock = std::chrono::steady_clock;

// The longest answer line taken, its "\n" included; the daemon's are a few
// hundred bytes.
constexpr size_t MAX_ANSWER_BYTES = 64 * 1024;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// 0, or the errno of the failed send; EAGAIN when the deadline passed.
int send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even in a process
    // that did not ignore it.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return EAGAIN;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

// Where a connect is under way (not on Linux, where a local one is made or
// refused at once): whether it completes by the deadline.
bool connected_by(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
}

}  // namespace

Result<Response> call(const Request& request, const CallLimits& limits) {
  return call_at(HELPER_SOCKET_PATH, request, limits);
}

Result<Response> call_at(std::string_view socket_path, const Request& request, const CallLimits& limits) {
  const std::string not_installed(HELPER_NOT_INSTALLED_MESSAGE);
  const std::string abandoned(ABANDONED_TEXT);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return err(not_installed);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  Socket sock;
  sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) return err(not_installed);
  // Shutting the socket down wakes every wait below; the callback goes
  // before the socket is closed.
  std::stop_callback on_abandon(limits.abandon, [fd = sock.fd] { ::shutdown(fd, SHUT_RDWR); });
  if (limits.abandon.stop_requested()) return err(abandoned);

  // Non-blocking: a full accept queue refuses at once (EAGAIN) instead of
  // holding the caller until the daemon accepts again.
  const Clock::time_point write_deadline = Clock::now() + limits.write;
  int rc;
  do {
    rc = ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EINPROGRESS && connected_by(sock.fd, write_deadline)) rc = 0;
  if (rc != 0) return err(limits.abandon.stop_requested() ? abandoned : not_installed);
  // A shutdown before the connection was made does not hold: look again now
  // that a later one will.
  if (limits.abandon.stop_requested()) return err(abandoned);

  std::string line = request_text(request);
  line += '\n';
  if (int e = send_all(sock.fd, line, write_deadline)) {
    if (limits.abandon.stop_requested()) return err(abandoned);
    return err(fmt::format("SMC helper write failed: {}", os_error_text(e)));
  }

  // The whole answer must come within the time-out, however it trickles in;
  // running out reads as the receive time-out's own error.
  LineRead answer = read_first_line(sock.fd, MAX_ANSWER_BYTES, Clock::now() + limits.read);
  if (limits.abandon.stop_requested()) return err(abandoned);
  if (answer.error != 0) {
    return err(fmt::format("SMC helper read failed: {}", os_error_text(answer.error)));
  }
  if (answer.too_long) {
    return err(fmt::format("SMC helper read failed: answer longer than {} bytes", MAX_ANSWER_BYTES));
  }
  if (answer.invalid_utf8) return err(fmt::format("SMC helper read failed: {}", INVALID_UTF8_TEXT));

  const std::string_view text = text::trim_white_space(answer.line);
  if (text.empty()) return err(not_installed);

  auto response = read_response(text);
  if (!response) return err(fmt::format("SMC helper bad JSON: {}", response.error()));
  if (response->ok) return response;
  if (response->error) return err(*response->error);
  return err("SMC helper request failed");
}

}  // namespace orvanite::platform::macos::helper_client
