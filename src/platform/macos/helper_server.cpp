#include "platform/macos/helper_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/macos/helper_line_io.h"
#include "platform/macos/smc.h"

namespace orvanite::platform::macos {
namespace helper_server {

std::atomic<bool> STOP{false};

void on_signal(int) { STOP.store(true); }

// What one run of the daemon shares between the accept loop, the watchdog
// and the connection threads.
struct Server {
  std::mutex mutex;  // guards `state` and every SMC write
  HelperState state;
  Options options;
  std::optional<gid_t> allowed_gid;
  std::shared_ptr<std::atomic<bool>> stop;

  // Connection threads running, bounded by options.max_connections.
  std::mutex slots_mutex;
  std::condition_variable slot_freed;
  size_t connections = 0;

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }
  void log(std::string_view text) const {
    if (options.log) {
      options.log(text);
      return;
    }
    // One write per line, so lines of several threads never mix.
    const std::string line = fmt::format("{}: {}\n", HELPER_LABEL, text);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
};

namespace {

std::string fan_key(uint32_t fan, std::string_view suffix) {
  return fmt::format("F{}{}", fan, suffix);
}

bool euid_is_root() { return ::geteuid() == 0; }

// Manual mode for one fan: its mode key, or else the force key.
Status manual_mode(HelperState& state, uint32_t fan) {
  Status mode = write_key_bytes(fan_key(fan, "Md"), {1});
  if (mode) return mode;
  Status force = write_key_bytes("Ftst", {1});
  if (force) {
    state.ftst_active = true;
    return force;
  }
  return err(fmt::format("manual mode failed ({}); Ftst fallback failed ({})", mode.error(),
                         force.error()));
}

Response answer(const Status& status) {
  Response r;
  r.ok = status.ok();
  if (!status) r.error = status.error();
  return r;
}

Response failure(std::string text) {
  Response r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

void send_line(int fd, const Response& response) {
  std::string line = response_text(response);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the client went away: its loss
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

timeval to_timeval(Clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

std::optional<gid_t> group_id(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

// Supplementary groups of a user as the group database lists them.
bool user_in_group(uid_t uid, gid_t primary, gid_t wanted) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
#ifdef __APPLE__
  std::vector<int> groups(64);
  int n = static_cast<int>(groups.size());
  while (::getgrouplist(found->pw_name, static_cast<int>(primary), groups.data(), &n) < 0) {
    groups.resize(groups.size() * 2);
    n = static_cast<int>(groups.size());
  }
  return std::find(groups.begin(), groups.begin() + n, static_cast<int>(wanted)) !=
         groups.begin() + n;
#else
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  while (::getgrouplist(found->pw_name, primary, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n)
                                                           : groups.size() * 2);
    n = static_cast<int>(groups.size());
  }
  return std::find(groups.begin(), groups.begin() + n, wanted) != groups.begin() + n;
#endif
}

void watchdog(const std::shared_ptr<Server>& server) {
  while (!server->stop->load()) {
    std::this_thread::sleep_for(server->options.watchdog_period);
    {
      std::lock_guard lock(server->mutex);
      if (heartbeat_expired(server->state, server->now(), server->options.heartbeat_timeout)) {
        server->log("heartbeat timeout \u2014 restoring fans to Auto (app quit/crash?)");
        (void)restore_all_auto(server->state);
      }
    }
    if (server->options.after_watchdog_check) server->options.after_watchdog_check();
  }
}

void release_slot(Server& server) {
  {
    std::lock_guard lock(server.slots_mutex);
    --server.connections;
  }
  server.slot_freed.notify_one();
}

}  // namespace

std::string read_allowed_group(const std::string& path) {
  std::string group(DEFAULT_ALLOWED_GROUP);
  std::ifstream in(path);
  std::string line;
  const auto trim = [](std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
  };
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(l.substr(0, eq)) == "allowed_group") group = std::string(trim(l.substr(eq + 1)));
  }
  return group;
}

bool peer_may_change_fans(int fd, std::optional<gid_t> allowed_gid) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  if (uid == 0) return true;
  if (!allowed_gid) return false;
  return gid == *allowed_gid || user_in_group(uid, gid, *allowed_gid);
#else
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (cred.uid == 0) return true;
  if (!allowed_gid) return false;
  if (cred.gid == *allowed_gid) return true;
  // The peer process's own supplementary groups, as they were at connect.
  std::vector<gid_t> groups(64);
  socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
  if (rc != 0 && errno == ERANGE) {
    groups.resize(size / sizeof(gid_t));
    rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size);
  }
  if (rc == 0) {
    groups.resize(size / sizeof(gid_t));
    return std::find(groups.begin(), groups.end(), *allowed_gid) != groups.end();
  }
  return user_in_group(cred.uid, cred.gid, *allowed_gid);
#endif
}

Status restore_all_auto(HelperState& state) {
  const uint8_t fans = read_key_ui8("FNum").value_or(0);
  std::vector<std::string> errors;
  for (uint32_t i = 0; i < fans; ++i) {
    const std::string key = fan_key(i, "Md");
    if (Status s = write_key_bytes(key, {0}); !s) errors.push_back(fmt::format("{}: {}", key, s.error()));
  }
  if (state.ftst_active) {
    if (Status s = write_key_bytes("Ftst", {0}); !s) errors.push_back(fmt::format("Ftst: {}", s.error()));
    state.ftst_active = false;
  }
  state.manual_active = false;
  if (errors.empty()) return ok_status();
  return err(fmt::format("{}", fmt::join(errors, "; ")));
}

Response dispatch(HelperState& state, const Request& request, Clock::time_point now) {
  return std::visit(
      [&](const auto& r) -> Response {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Request::Ping>) {
          return Response{true, std::nullopt, euid_is_root(), true};
        } else if constexpr (std::is_same_v<R, Request::Status>) {
          return Response{true, std::nullopt, euid_is_root(), std::nullopt};
        } else {
          state.last_heartbeat = now;
          if constexpr (std::is_same_v<R, Request::Heartbeat>) {
            return Response{true, std::nullopt, std::nullopt, std::nullopt};
          } else if constexpr (std::is_same_v<R, Request::SetMode>) {
            if (r.mode == HelperFanMode::Manual) {
              state.manual_active = true;
              return answer(manual_mode(state, r.id));
            }
            const bool force_was_on = state.ftst_active;
            Status mode = write_key_bytes(fan_key(r.id, "Md"), {0});
            if (mode && force_was_on) (void)write_key_bytes("Ftst", {0});
            return answer(mode);
          } else if constexpr (std::is_same_v<R, Request::SetTarget>) {
            state.manual_active = true;
            Status mode = manual_mode(state, r.id);
            if (!mode) return answer(mode);
            return answer(write_key_rpm(fan_key(r.id, "Tg"), static_cast<double>(r.rpm)));
          } else {
            static_assert(std::is_same_v<R, Request::RestoreAllAuto>);
            return answer(restore_all_auto(state));
          }
        }
      },
      request.value);
}

bool heartbeat_expired(const HelperState& state, Clock::time_point now, Clock::duration timeout) {
  return state.manual_active && now - state.last_heartbeat > timeout;
}

void serve_client(const std::shared_ptr<Server>& server, int fd) {
  // The line is read before the lock is taken, so a slow client never holds it.
  LineRead read = read_first_line(fd, HELPER_READ_BUFFER);
  if (read.error != 0 || read.invalid_utf8 || read.too_long || read.line.empty()) {
    ::close(fd);
    return;
  }
  Response response;
  auto request = read_request(trim_line(read.line));
  if (!request) {
    response = failure(fmt::format("bad request: {}", request.error()));
  } else {
    const bool read_only = std::holds_alternative<Request::Ping>(request->value) ||
                           std::holds_alternative<Request::Status>(request->value);
    if (!read_only && !peer_may_change_fans(fd, server->allowed_gid)) {
      response = failure("not authorized");
    } else {
      std::lock_guard lock(server->mutex);
      response = dispatch(server->state, *request, server->now());
    }
  }
  send_line(fd, response);
  ::close(fd);
}

Status run() {
  Options options;
  options.allowed_group = read_allowed_group(std::string(HELPER_CONFIG_PATH));
  return run(options);
}

Status run(const Options& options) {
  auto server = std::make_shared<Server>();
  server->options = options;
  // A non-owning pointer to STOP when no flag of its own was given.
  server->stop = options.stop ? options.stop
                              : std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &STOP);
  server->allowed_gid = group_id(options.allowed_group);

  const bool root = euid_is_root();
  if (!root) {
    server->log("warning \u2014 not running as root; AppleSMC writes will fail with not-privileged");
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  server->state.last_heartbeat = server->now();
  {
    std::lock_guard lock(server->mutex);
    (void)restore_all_auto(server->state);
  }
  try {
    std::thread(watchdog, server).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }

  const std::string& path = options.socket_path;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) (void)::unlink(path.c_str());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto bind_failed = [&](int e) {
    return err(fmt::format("bind {} failed: {} (need root?)", path, os_error_text(e)));
  };
  if (path.size() >= sizeof addr.sun_path) return bind_failed(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return bind_failed(errno);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(listener);
    return bind_failed(e);
  }
  // Open to every user: the app runs as the user; what a peer may do is
  // decided per request from its credentials.
  (void)::chmod(path.c_str(), 0666);
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(listener);
    return err(fmt::format("set_nonblocking: {}", os_error_text(e)));
  }
  server->log(fmt::format("listening on {} root={}", path, root));

  const timeval io_timeout = to_timeval(options.client_timeout);
  while (!server->stop->load()) {
    {
      // At the bound, wait for a connection thread to end before accepting.
      std::unique_lock lock(server->slots_mutex);
      if (server->connections >= options.max_connections) {
        server->slot_freed.wait_for(lock, options.accept_pause);
        continue;
      }
    }
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // Idle: pause up to accept_pause, but take a connection as soon as
        // one arrives.
        pollfd p{listener, POLLIN, 0};
        (void)::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  options.accept_pause)
                                                  .count()));
      } else if (e != EINTR) {
        server->log(fmt::format("accept error: {}", os_error_text(e)));
      }
      continue;
    }
    const int cflags = ::fcntl(fd, F_GETFL);
    if (cflags >= 0) (void)::fcntl(fd, F_SETFL, cflags & ~O_NONBLOCK);
    // A connection that never sends, or never takes its answer, is dropped.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io_timeout, sizeof io_timeout);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io_timeout, sizeof io_timeout);
    {
      std::lock_guard lock(server->slots_mutex);
      ++server->connections;
    }
    try {
      std::thread([server, fd] {
        serve_client(server, fd);
        release_slot(*server);
      }).detach();
    } catch (const std::system_error&) {
      // No thread for it now: the client sees the connection closed.
      ::close(fd);
      release_slot(*server);
    }
  }

  {
    std::lock_guard lock(server->mutex);
    (void)restore_all_auto(server->state);
  }
  (void)::unlink(path.c_str());
  server->log("stopped (fans restored to Auto)");
  ::close(listener);
  return ok_status();
}

}  // namespace helper_server

Status run_smc_helper() { return helper_server::run(); }

}  // namespace orvanite::platform::macos
