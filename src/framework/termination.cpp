#include "framework/termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <system_error>

#include "framework/process_start.h"
#include "framework/store.h"

namespace orvanite::framework {

namespace {

constexpr std::array<int, 3> SIGNALS{SIGTERM, SIGINT, SIGHUP};

// The pipe's write end while signals are held, -1 otherwise: then the
// handler drops what comes. A handler must not touch anything else.
std::atomic<int> g_write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Guards everything below; never taken by the handler.
std::mutex g_mutex;
int g_read_end = -1;
bool g_held = false;
bool g_started = false;
// Once in place, the handler stays for the life of the process.
bool g_installed = false;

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

sigset_t signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : SIGNALS) sigaddset(&set, s);
  return set;
}

Status install_handler() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous[SIGNALS.size()];
  for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
    if (::sigaction(SIGNALS[i], &action, &previous[i]) != 0) {
      const int e = errno;
      while (i-- > 0) ::sigaction(SIGNALS[i], &previous[i], nullptr);
      return err(os_error_text(e));
    }
  }
  return ok_status();
}

Status hold_locked() {
  if (g_held) return ok_status();
  note_start_signals();
  const sigset_t set = signal_set();
  // Blocked first: from here on nothing can end the process or be dropped.
  if (const int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return err(os_error_text(e));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error_text(errno));
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  if (!g_installed) {
    if (auto installed = install_handler(); !installed) {
      ::close(fds[0]);
      ::close(fds[1]);
      return installed;
    }
    g_installed = true;
  }
  if (g_read_end >= 0) ::close(g_read_end);
  g_read_end = fds[0];
  g_write_end.store(fds[1]);
  g_held = true;
  return ok_status();
}

}  // namespace

Status TerminationSignals::hold() {
  std::lock_guard lock(g_mutex);
  return hold_locked();
}

Result<std::shared_ptr<TerminationSignals>> TerminationSignals::start(AppHandle& app, TerminationFn fn) {
  std::lock_guard lock(g_mutex);
  if (g_started) return err("termination signals are already handled");
  if (auto held = hold_locked(); !held) return err(held.error());
  std::shared_ptr<TerminationSignals> out(new TerminationSignals);
  const int read_end = g_read_end;
  try {
    // Ends when the pipe's write end is closed.
    out->reader_ = std::jthread([&app, fn = std::move(fn), read_end] {
      // Linux keeps 15 bytes of a thread name.
      pthread_setname_np(pthread_self(), std::string("orvanite-signals").substr(0, 15).c_str());
      // The signals held since hold() arrive at once.
      const sigset_t set = signal_set();
      ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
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
  g_started = true;
  const sigset_t set = signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return out;
}

void TerminationSignals::stop_threads() {
  {
    std::lock_guard lock(g_mutex);
    if (stopped_) return;
    stopped_ = true;
    // The handler now drops every signal, and the reader sees the end.
    const int write_end = g_write_end.exchange(-1);
    if (write_end >= 0) ::close(write_end);
    g_held = false;
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(g_mutex);
  if (g_read_end >= 0) ::close(g_read_end);
  g_read_end = -1;
  g_started = false;
}

TerminationSignals::~TerminationSignals() { stop_threads(); }

}  // namespace orvanite::framework
