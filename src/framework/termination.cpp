#include "framework/termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <system_error>
#include <thread>

#include "framework/store.h"

namespace orvanite::framework {

namespace {

int g_write_end = -1;

// Async-signal-safe: one byte into the pipe, errno left as it was. A full
// pipe drops the byte; the signals already in it end the program as well.
void on_signal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(g_write_end, &byte, 1);
  errno = saved;
}

}  // namespace

Status on_termination_signals(AppHandle& app, TerminationFn fn) {
  if (g_write_end >= 0) return err("termination signals are already handled");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(os_error_text(errno));
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_write_end = fds[1];
  const int read_end = fds[0];
  try {
    std::thread([&app, fn = std::move(fn), read_end] {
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
    }).detach();
  } catch (const std::system_error& e) {
    return err(e.what());
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    if (::sigaction(signal, &action, nullptr) != 0) return err(os_error_text(errno));
  return ok_status();
}

}  // namespace orvanite::framework
