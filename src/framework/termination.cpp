#include "framework/termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>

#include "framework/store.h"

namespace orvanite::framework {

namespace {

constexpr std::array<int, 3> SIGNALS{SIGTERM, SIGINT, SIGHUP};

// The pipe's write end while signals are handled, -1 otherwise. A handler
// must not touch anything else.
std::atomic<int> g_write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The dispositions in force before the handling began.
struct sigaction g_previous[SIGNALS.size()];

// Async-signal-safe: one byte into the pipe, errno left as it was. A full
// pipe drops the byte; the signals already in it end the program as well.
void on_signal(int signal) {
  const int saved = errno;
  const int fd = g_write_end.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signal);
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

Result<std::shared_ptr<TerminationSignals>> TerminationSignals::start(AppHandle& app, TerminationFn fn) {
  if (g_write_end.load() >= 0) return err("termination signals are already handled");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error_text(errno));
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::shared_ptr<TerminationSignals> out(new TerminationSignals);
  out->read_end_ = fds[0];
  out->write_end_ = fds[1];
  const int read_end = fds[0];
  try {
    // Ends when the pipe's write end is closed.
    out->reader_ = std::jthread([&app, fn = std::move(fn), read_end] {
      // Linux keeps 15 bytes of a thread name.
      pthread_setname_np(pthread_self(), std::string("orvanite-signals").substr(0, 15).c_str());
      for (;;) {
        unsigned char byte = 0;
        ssize_t n = ::read(read_end, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const int signal = byte;
        (void)app.run_on_main_thread([&app, fn, signal] { fn(app, signal); });
      }
    });
  } catch (const std::system_error& e) {
    return err(e.what());
  }
  g_write_end.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (; out->installed_ < SIGNALS.size(); ++out->installed_) {
    const std::size_t i = out->installed_;
    if (::sigaction(SIGNALS[i], &action, &g_previous[i]) != 0) return err(os_error_text(errno));
  }
  return out;
}

void TerminationSignals::stop_threads() {
  if (write_end_ < 0) return;
  for (std::size_t i = 0; i < installed_; ++i) ::sigaction(SIGNALS[i], &g_previous[i], nullptr);
  installed_ = 0;
  g_write_end.store(-1);
  ::close(write_end_);
  write_end_ = -1;
  if (reader_.joinable()) reader_.join();
}

TerminationSignals::~TerminationSignals() {
  stop_threads();
  if (read_end_ >= 0) ::close(read_end_);
}

}  // namespace orvanite::framework
