/*
 * Keeps one eight-byte counter per simulated event in a file under the state directory, so every
 * process using that directory sees the same counts. Posting opens or creates the file, takes an
 * exclusive flock, reads, increments and writes the counter back; readers take a shared lock.
 * wait_event polls the counter every 50 ms until it moves away from the caller's last value or the
 * deadline passes.
 */
#include "platform/sim/events.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/sim/profile.h"

namespace orvanite::platform::sim {

// BatteryInterest breaks out of the switch, so the battery file is also what any other enum value
// would get.
std::string event_counter_path(SimEvent e) {
  switch (e) {
    case SimEvent::UsbDevice:
      return state_dir() + "/event-usb";
    case SimEvent::UsbDeviceGone:
      return state_dir() + "/event-usb-gone";
    case SimEvent::BatteryInterest:
      break;
  }
  return state_dir() + "/event-battery";
}

namespace {

uint64_t read_locked(int fd) {
  uint64_t v = 0;
  // A short read, as from a file just created and still empty, counts as 0, so the first post
  // writes 1.
  if (::pread(fd, &v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) v = 0;
  return v;
}

}  // namespace

void post_event(SimEvent e) {
  // fchmod after opening sets the full 0666 mode that the process's umask may have narrowed when
  // the file was created.
  int fd = ::open(event_counter_path(e).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::fchmod(fd, 0666);
  ::flock(fd, LOCK_EX);
  // The exclusive lock spans both the read and the write, so two posters cannot both read n and
  // both write n+1.
  uint64_t v = read_locked(fd) + 1;
  if (::pwrite(fd, &v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // a counter that did not move only loses this one notification
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

uint64_t event_count(SimEvent e) { return event_count_at(event_counter_path(e)); }

uint64_t event_count_at(const std::string& counter_path) {
  int fd = ::open(counter_path.c_str(), O_RDONLY | O_CLOEXEC);
  // A counter file that does not exist means nothing was ever posted, so the count is 0.
  if (fd < 0) return 0;
  ::flock(fd, LOCK_SH);
  uint64_t v = read_locked(fd);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return v;
}

uint64_t wait_event(SimEvent e, uint64_t seen, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t v = event_count(e);
    // The deadline is checked only after reading, so a zero timeout still returns the current
    // value once; with seen 3 and counter 5, it returns 5 at once.
    if (v != seen || std::chrono::steady_clock::now() >= deadline) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace orvanite::platform::sim
