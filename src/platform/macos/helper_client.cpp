#include "platform/macos/helper_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/macos/helper_line_io.h"
#include "utf8_text.h"

namespace orvanite::platform::macos::helper_client {
namespace {

constexpr int TIMEOUT_SECONDS = 5;
// The longest answer line taken, its "\n" included; the daemon's are a few
// hundred bytes.
constexpr size_t MAX_ANSWER_BYTES = 64 * 1024;

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// 0, or the errno of the failed send.
int send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE even in a process
    // that did not ignore it.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Result<Response> call(const Request& request) { return call_at(HELPER_SOCKET_PATH, request); }

Result<Response> call_at(std::string_view socket_path, const Request& request) {
  const std::string not_installed(HELPER_NOT_INSTALLED_MESSAGE);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return err(not_installed);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());

  Socket sock;
  sock.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) return err(not_installed);
  int rc;
  do {
    rc = ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return err(not_installed);

  const timeval timeout{TIMEOUT_SECONDS, 0};
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  std::string line = request_text(request);
  line += '\n';
  if (int e = send_all(sock.fd, line)) {
    return err(fmt::format("SMC helper write failed: {}", os_error_text(e)));
  }

  // The whole answer must come within the time-out, however it trickles in;
  // running out reads as the receive time-out's own error.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TIMEOUT_SECONDS);
  LineRead answer = read_first_line(sock.fd, MAX_ANSWER_BYTES, deadline);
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
