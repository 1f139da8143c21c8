#include "platform/macos/helper_server.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/macos/helper_line_io.h"
#include "platform/macos/smc.h"
#include "utf8_text.h"

namespace orvanite::platform::macos {
namespace helper_server {

std::atomic<bool> STOP{false};

void on_signal(int) { STOP.store(true); }

std::vector<int> stop_signals() {
  std::vector<int> signals{SIGTERM, SIGINT,    SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                           SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ};
#ifdef __linux__
  signals.insert(signals.end(), {SIGIO, SIGPWR, SIGSTKFLT});
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) signals.push_back(s);
#endif
  return signals;
}

namespace {

using asio::local::stream_protocol;

std::string fan_key(uint32_t fan, std::string_view suffix) {
  return fmt::format("F{}{}", fan, suffix);
}

bool euid_is_root() { return ::geteuid() == 0; }

// Whether the SMC has a key at all; a missing key is nothing to restore.
bool smc_has_key(std::string_view key) {
  auto conn = SmcConnection::open();
  return conn && conn->key_info(key).has_value();
}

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

// Room for as many connections as the system lets this process have.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
#ifdef __APPLE__
  if (limit.rlim_cur > OPEN_MAX) limit.rlim_cur = OPEN_MAX;
#endif
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

bool out_of_descriptors(const asio::error_code& ec) {
  const int e = ec.value();
  return ec.category() == asio::system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

// Closing the descriptor releases the lock.
struct HeldLock {
  int fd = -1;
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
};

// Something answers at the path: a daemon that must not be displaced. A
// listener with a full queue counts too.
bool someone_listens(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  const bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return live;
}

}  // namespace

// What one run of the daemon shares between the event loop and its start and
// stop.
struct Server {
  std::mutex mutex;  // guards `state` and every SMC write
  HelperState state;
  Options options;
  std::optional<gid_t> allowed_gid;
  std::shared_ptr<std::atomic<bool>> stop;

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }
  void log(std::string_view text) const {
    if (options.log) {
      options.log(text);
      return;
    }
    const std::string line = fmt::format("{}: {}\n", HELPER_LABEL, text);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
};

namespace {

// The event loop: accepts, reads each request line as its bytes come,
// answers, and keeps the deadlines, the watchdog and the stop signals.
class Loop {
 public:
  explicit Loop(Server& server)
      : server_(server),
        acceptor_(io_),
        deadline_timer_(io_),
        watchdog_timer_(io_),
        stop_timer_(io_),
        accept_pause_timer_(io_),
        signals_(io_) {
    // Caught from the start, so a signal during start-up still ends in an
    // orderly stop once the loop runs.
    for (int s : stop_signals()) {
      asio::error_code ignored;
      signals_.add(s, ignored);
    }
  }

  ~Loop() {
    // A signal from here on finds the stop already done; blocking them keeps
    // the default action from cutting the exit short.
    sigset_t set;
    sigemptyset(&set);
    for (int s : stop_signals()) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Takes over the listener (and closes it at the end).
  asio::error_code adopt(int listener) {
    asio::error_code ec;
    acceptor_.assign(stream_protocol(), listener, ec);
    if (ec) ::close(listener);
    return ec;
  }

  // Serves until a stop; then every connection is closed unanswered.
  void serve() {
    signals_.async_wait([this](const asio::error_code& ec, int signal_number) {
      if (ec) return;
      on_signal(signal_number);
      io_.stop();
    });
    accept_next();
    watch_stop_flag();
    watchdog();
    io_.run();
    while (!connections_.empty()) close(connections_.front());
    asio::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  struct Connection;
  using ConnectionPtr = std::shared_ptr<Connection>;

  struct Connection {
    Connection(stream_protocol::socket s, uid_t peer_uid)
        : socket(std::move(s)), uid(peer_uid), line(HELPER_READ_BUFFER) {}
    stream_protocol::socket socket;
    uid_t uid;
    FirstLine line;
    std::string answer;  // with its line feed, once the request was served
    size_t sent = 0;
    bool answer_waits = false;  // the peer has not taken its whole answer yet
    Clock::time_point deadline;
    std::list<ConnectionPtr>::iterator place;
    bool tracked = false;
    bool open = true;
  };

  void accept_next() {
    acceptor_.async_accept([this](const asio::error_code& ec, stream_protocol::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        server_.log(fmt::format("accept error: {}", os_error_text(ec.value())));
        if (out_of_descriptors(ec)) {
          // Accepting again at once would only fail again; connections
          // that end meanwhile give descriptors back.
          accept_pause_timer_.expires_after(server_.options.accept_pause);
          accept_pause_timer_.async_wait([this](const asio::error_code& e) {
            if (!e) accept_next();
          });
          return;
        }
      } else {
        accepted(std::move(socket));
      }
      accept_next();
    });
  }

  void accepted(stream_protocol::socket socket) {
    const auto peer = peer_credentials(socket.native_handle());
    if (!peer) return;  // closed with the socket
    if (peer->uid != 0) {
      size_t& held = per_uid_[peer->uid];
      if (held >= server_.options.max_connections_per_uid) {
        if (held == 0) per_uid_.erase(peer->uid);
        return;
      }
      ++held;
    }
    auto c = std::make_shared<Connection>(std::move(socket), peer->uid);
    track(c);
    // The app writes its line right after connecting: it is usually there.
    read(c);
  }

  // Connections are kept in deadline order: every deadline is "now" plus the
  // same time-out when it is set, so a new one always goes last.
  void track(const ConnectionPtr& c) {
    c->deadline = Clock::now() + server_.options.client_timeout;
    if (!c->tracked) {
      c->place = connections_.insert(connections_.end(), c);
      c->tracked = true;
    } else {
      connections_.splice(connections_.end(), connections_, c->place);
    }
    if (!deadline_armed_) arm_deadline();
  }

  void arm_deadline() {
    if (connections_.empty()) {
      deadline_armed_ = false;
      return;
    }
    deadline_armed_ = true;
    deadline_timer_.expires_at(connections_.front()->deadline);
    deadline_timer_.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      const auto now = Clock::now();
      while (!connections_.empty() && connections_.front()->deadline <= now) {
        close(connections_.front());
      }
      arm_deadline();
    });
  }

  void wait_readable(const ConnectionPtr& c) {
    c->socket.async_wait(stream_protocol::socket::wait_read, [this, c](const asio::error_code& ec) {
      if (!ec && c->open) read(c);
    });
  }

  void read(const ConnectionPtr& c) {
    const int fd = c->socket.native_handle();
    for (;;) {
      const ssize_t n = ::recv(fd, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wait_readable(c);
        } else {
          close(c);
        }
        return;
      }
      const auto state = n == 0 ? c->line.finish()
                                : c->line.add(std::string_view(buffer_, static_cast<size_t>(n)));
      if (state == FirstLine::State::Reading) continue;
      // Nothing sent, a line too long or not UTF-8: closed unanswered.
      if (state != FirstLine::State::Done || c->line.line().empty()) {
        close(c);
        return;
      }
      serve(c);
      return;
    }
  }

  void serve(const ConnectionPtr& c) {
    Response response;
    auto request = read_request(text::trim_white_space(c->line.line()));
    if (!request) {
      response = failure(fmt::format("bad request: {}", request.error()));
    } else {
      const bool read_only = std::holds_alternative<Request::Ping>(request->value) ||
                             std::holds_alternative<Request::Status>(request->value);
      if (!read_only && !peer_may_change_fans(c->socket.native_handle(), server_.allowed_gid)) {
        response = failure("not authorized");
      } else {
        std::lock_guard lock(server_.mutex);
        response = dispatch(server_.state, *request, server_.now());
      }
    }
    c->answer = response_text(response);
    c->answer += '\n';
    write(c);
  }

  void write(const ConnectionPtr& c) {
    const int fd = c->socket.native_handle();
    while (c->sent < c->answer.size()) {
      const ssize_t n = ::send(fd, c->answer.data() + c->sent, c->answer.size() - c->sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // The peer does not take its answer: it gets a time-out of its own.
        if (!c->answer_waits) {
          c->answer_waits = true;
          track(c);
        }
        c->socket.async_wait(stream_protocol::socket::wait_write,
                             [this, c](const asio::error_code& ec) {
                               if (!ec && c->open) write(c);
                             });
        return;
      }
      if (n <= 0) break;  // the peer went away: its loss
      c->sent += static_cast<size_t>(n);
    }
    close(c);
  }

  void close(ConnectionPtr c) {
    if (!c->open) return;
    c->open = false;
    connections_.erase(c->place);
    if (c->uid != 0) {
      auto it = per_uid_.find(c->uid);
      if (it != per_uid_.end() && --it->second == 0) per_uid_.erase(it);
    }
    asio::error_code ignored;
    c->socket.close(ignored);
  }

  void watchdog() {
    watchdog_timer_.expires_after(server_.options.watchdog_period);
    watchdog_timer_.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      {
        std::lock_guard lock(server_.mutex);
        if (heartbeat_expired(server_.state, server_.now(), server_.options.heartbeat_timeout)) {
          server_.log("heartbeat timeout \u2014 restoring fans to Auto (app quit/crash?)");
          (void)restore_all_auto(server_.state);
        }
      }
      if (server_.options.after_watchdog_check) server_.options.after_watchdog_check();
      watchdog();
    });
  }

  // A stop asked for through the flag rather than a signal.
  void watch_stop_flag() {
    if (server_.stop->load()) {
      io_.stop();
      return;
    }
    stop_timer_.expires_after(server_.options.accept_pause);
    stop_timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) watch_stop_flag();
    });
  }

  Server& server_;
  asio::io_context io_{1};
  stream_protocol::acceptor acceptor_;
  asio::steady_timer deadline_timer_;
  asio::steady_timer watchdog_timer_;
  asio::steady_timer stop_timer_;
  asio::steady_timer accept_pause_timer_;
  asio::signal_set signals_;
  std::list<ConnectionPtr> connections_;
  std::unordered_map<uid_t, size_t> per_uid_;
  bool deadline_armed_ = false;
  char buffer_[HELPER_READ_BUFFER];
};

}  // namespace

Status restore_all_auto(HelperState& state) {
  const uint8_t fans = read_key_ui8("FNum").value_or(0);
  std::vector<std::string> errors;
  for (uint32_t i = 0; i < fans; ++i) {
    const std::string key = fan_key(i, "Md");
    if (Status s = write_key_bytes(key, {0}); !s) errors.push_back(fmt::format("{}: {}", key, s.error()));
  }
  // Cleared whoever set it: an earlier run of the daemon may have left it on,
  // and with it on the fans keep following their targets.
  if (state.ftst_active || smc_has_key("Ftst")) {
    if (Status s = write_key_bytes("Ftst", {0}); !s) errors.push_back(fmt::format("Ftst: {}", s.error()));
  }
  state.ftst_active = false;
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

Status run() {
  Options options;
  options.config_path = std::string(HELPER_CONFIG_PATH);
  return run(options);
}

Status run(const Options& options) {
  Server server;
  server.options = options;
  // A non-owning pointer to STOP when no flag of its own was given.
  server.stop = options.stop ? options.stop
                             : std::shared_ptr<std::atomic<bool>>(std::shared_ptr<void>(), &STOP);

  const bool root = euid_is_root();
  if (!root) {
    server.log("warning \u2014 not running as root; AppleSMC writes will fail with not-privileged");
  }
  const std::string& path = options.socket_path;
  const auto bind_failed = [&](int e) {
    return err(fmt::format("bind {} failed: {} (need root?)", path, os_error_text(e)));
  };
  const auto another = [&] { return err(fmt::format("another helper is already listening on {}", path)); };
  // Before anything touches the fans: a second daemon must leave the first
  // one's fans and socket alone. The lock beside the socket is held for this
  // daemon's life, so of two that start at the same instant exactly one goes
  // on; the file stays, since a lock on a removed file would lock nothing.
  // The live-helper check still catches a daemon that holds no lock.
  HeldLock lock;
  lock.fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock.fd < 0) return err(fmt::format("open {}.lock failed: {} (need root?)", path, os_error_text(errno)));
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return another();
    return err(fmt::format("lock {}.lock failed: {}", path, os_error_text(errno)));
  }
  if (someone_listens(path)) return another();
  const AccessRule rule = access_rule(options.config_path.empty()
                                          ? HelperConfig{options.allowed_group, {}}
                                          : read_helper_config(options.config_path));
  server.allowed_gid = rule.gid;
  raise_descriptor_limit();

  Loop loop(server);
  server.state.last_heartbeat = server.now();
  {
    std::lock_guard lock(server.mutex);
    (void)restore_all_auto(server.state);
  }

  // A file left behind (a crash's socket, anything else) is replaced.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) (void)::unlink(path.c_str());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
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
  // The file this daemon bound; at the stop only that one is removed.
  struct stat bound{};
  const bool have_bound = ::lstat(path.c_str(), &bound) == 0;
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(listener);
    return err(fmt::format("set_nonblocking: {}", os_error_text(e)));
  }
  if (const auto ec = loop.adopt(listener)) {
    return err(fmt::format("listen {} failed: {}", path, os_error_text(ec.value())));
  }
  server.log(fmt::format("listening on {} root={}", path, root));
  for (const auto& line : rule.lines) server.log(line);

  loop.serve();

  Status restored = ok_status();
  {
    std::lock_guard lock(server.mutex);
    restored = restore_all_auto(server.state);
  }
  struct stat now_there{};
  if (have_bound && ::lstat(path.c_str(), &now_there) == 0 && now_there.st_dev == bound.st_dev &&
      now_there.st_ino == bound.st_ino) {
    (void)::unlink(path.c_str());
  }
  if (restored) {
    server.log("stopped (fans restored to Auto)");
  } else {
    server.log(fmt::format("stopped (restoring fans to Auto failed: {})", restored.error()));
  }
  return ok_status();
}

}  // namespace helper_server

Status run_smc_helper() { return helper_server::run(); }

}  // namespace orvanite::platform::macos
