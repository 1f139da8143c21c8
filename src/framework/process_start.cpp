#include "framework/process_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "framework/store.h"
#include "result.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace orvanite::framework {

namespace {

std::once_flag g_noted;
sigset_t g_start_mask;
sigset_t g_start_ignored;

bool ignored_now(int signal) {
  struct sigaction now {};
  return ::sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

// The entries of a directory that are whole numbers (descriptors, process
// ids); nothing when it cannot be read.
std::optional<std::vector<long>> numbered_entries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return std::nullopt;
  std::vector<long> out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') out.push_back(n);
  }
  ::closedir(dir);
  return out;
}

// Without the system call (before Linux 5.11), each open descriptor in turn.
void mark_each_close_on_exec(int first) {
  auto open = numbered_entries("/proc/self/fd");
  if (!open) {
    const long max = ::sysconf(_SC_OPEN_MAX);
    open.emplace();
    for (long fd = first; fd < (max > 0 ? max : 1024); ++fd) open->push_back(fd);
  }
  for (long fd : *open) {
    if (fd < first) continue;
    // The listing's own descriptor is closed by now and fails here.
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// The processes whose parent is this one, ended or not.
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (long pid : numbered_entries("/proc").value_or(std::vector<long>{})) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The name in parentheses may hold anything; the parent follows the state.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long parent = 0;
    if (rest >> state >> parent && parent == self) out.push_back(static_cast<pid_t>(pid));
  }
  return out;
}

// Waits for every child; after `grace` the ones still running are killed,
// and after as long again the rest is left to whoever inherits them.
void end_children(std::chrono::milliseconds grace) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + grace;
  bool killed = false;
  for (;;) {
    const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
    if (ended > 0 || (ended < 0 && errno == EINTR)) continue;
    if (ended < 0) return;  // no child left
    if (Clock::now() >= deadline) {
      if (killed) return;
      for (pid_t child : own_children()) (void)::kill(child, SIGKILL);
      killed = true;
      deadline = Clock::now() + grace;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Marks every descriptor from `first` on close-on-exec.
Status close_on_exec_from(int first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return ok_status();
  if (errno != ENOSYS && errno != EINVAL) return err(os_error_text(errno));
#endif
  mark_each_close_on_exec(first);
  return ok_status();
}

}  // namespace

void note_start_signals() {
  std::call_once(g_noted, [] {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &g_start_mask);
    sigemptyset(&g_start_ignored);
    for (int s = 1; s < NSIG; ++s)
      if (ignored_now(s)) sigaddset(&g_start_ignored, s);
  });
}

std::string restart_in_place(const std::string& path, const std::vector<std::string>& argv,
                             std::chrono::milliseconds grace) {
  note_start_signals();  // a program that never noted them started as it is now
  end_children(grace);
  if (auto marked = close_on_exec_from(STDERR_FILENO + 1); !marked) return marked.error();
  // A caught signal falls back to its default by itself in the new image; an
  // ignored one would stay ignored, so only those are put back as they were.
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    const bool was_ignored = sigismember(&g_start_ignored, s) == 1;
    if (ignored_now(s) == was_ignored) continue;
    struct sigaction action {};
    action.sa_handler = was_ignored ? SIG_IGN : SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(s, &action, nullptr);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  sigset_t running;
  ::pthread_sigmask(SIG_SETMASK, &g_start_mask, &running);
  ::execv(path.c_str(), args.data());
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &running, nullptr);
  return os_error_text(e);
}

}  // namespace orvanite::framework
