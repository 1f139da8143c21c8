// Test tool: a local user who holds connections to a helper socket.
//   helper_crowd <socket> <uid> <connections> <send-every-ms> <reconnect: 0|1>
// Drops to <uid> (group nogroup), opens the connections and prints "ready".
// Then it keeps them: every <send-every-ms> (0: never) it sends one space on
// each open one, and one that the daemon closed is counted and, with
// reconnect, opened again. The line "closed?" on standard input prints
// "closed <n>"; the end of standard input ends the tool.
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_un address;

int open_connection() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  const auto uid = static_cast<uid_t>(std::stoul(argv[2]));
  const size_t count = std::stoul(argv[3]);
  const int every_ms = std::stoi(argv[4]);
  const bool reconnect = std::string(argv[5]) == "1";

  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const gid_t nogroup = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(nogroup, nogroup, nogroup) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    std::perror("drop privileges");
    return 3;
  }

  std::vector<int> fds(count, -1);
  for (int& fd : fds) {
    fd = open_connection();
    if (fd < 0) {
      std::perror("connect");
      return 4;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);

  size_t closed = 0;
  std::vector<pollfd> polled;
  std::string input;
  auto next_send = std::chrono::steady_clock::now();
  for (;;) {
    polled.clear();
    polled.push_back({STDIN_FILENO, POLLIN, 0});
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});  // -1 is skipped
    if (::poll(polled.data(), polled.size(), every_ms > 0 ? every_ms : 100) < 0 && errno != EINTR) {
      return 5;
    }
    // Connections first: a closure that is already there is counted before
    // a question on standard input is answered.
    for (size_t i = 0; i < fds.size(); ++i) {
      if (polled[i + 1].revents == 0) continue;
      char buf[256];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      ::close(fds[i]);
      ++closed;
      fds[i] = reconnect ? open_connection() : -1;
    }
    if (reconnect) {
      for (int& fd : fds) {
        if (fd < 0) fd = open_connection();
      }
    }
    if (every_ms > 0 && std::chrono::steady_clock::now() >= next_send) {
      next_send = std::chrono::steady_clock::now() + std::chrono::milliseconds(every_ms);
      for (int fd : fds) {
        if (fd >= 0) (void)!::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
    if (polled[0].revents != 0) {
      char buf[64];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) return 0;
      input.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
        if (input.compare(0, nl, "closed?") == 0) {
          std::printf("closed %zu\n", closed);
          std::fflush(stdout);
        }
      }
    }
  }
}
