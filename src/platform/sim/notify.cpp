/*
 * Simulates notification ports and run loops on top of event counter files in the state directory.
 * A registration records a counter path and the count it last saw. cf_run_loop_run, on the calling
 * thread's loop, sleeps on an eventfd and on inotify watches of those counters' directories; each
 * pass calls deliver, which compares every counter with its registration, then runs queued blocks.
 * Matching callbacks add to a shared per-iterator count that io_iterator_next draws down, and that
 * count is guarded by its own mutex. Ports must be registered and added to a loop before
 * cf_run_loop_run, because the watches are set up only when it starts.
 */
#include "platform/sim/notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/events.h"
#include "platform/sim/profile.h"

// The seam's opaque types are this implementation's own.
namespace orvanite::platform::os {

using sim::event_count_at;
using sim::event_counter_path;
using sim::profile_file;
using sim::SimEvent;

// One notification request held by its port; deliver reads and updates it on the run loop's
// thread.
struct Registration {
  // The event's counter in the state directory of the registration's time;
  // empty: never fires.
  std::string counter;
  // Counter value at the last look; a difference from the current value is what deliver reports.
  uint64_t seen = 0;
  IOServiceMatchingCallback matching = nullptr;
  IOServiceInterestCallback interest = nullptr;
  void* refcon = nullptr;
  // Passed to the callback: for a matching registration this is also the key into
  // Iterators::pending.
  io_object_t handle = 0;  // the iterator, or the service of an interest
};

// Lets cf_run_loop_add_source find the port from the source it is given.
struct RunLoopSource {
  NotificationPort* port = nullptr;
};

// The source is embedded so its address stays valid exactly as long as the port does.
struct NotificationPort {
  RunLoopSource source;
  std::vector<Registration> registrations;
};

struct RunLoop {
  std::vector<NotificationPort*> ports;
  // Non-blocking eventfd that cf_run_loop_wake_up writes and cf_run_loop_run polls and drains.
  int wake_fd = -1;
  std::atomic<bool> stopped{false};
  // Blocks queued by other threads, run by the loop's own.
  std::mutex blocks_mutex;
  std::vector<std::function<void()>> blocks;
  RunLoop() : wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~RunLoop() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace {

// Objects waiting in each iterator; handles of the notification layer start
// high so they never meet the registry's.
struct Iterators {
  std::mutex mu;
  io_object_t next = 0x40000000;
  // Objects each matching iterator still has to hand out through io_iterator_next.
  std::map<io_iterator_t, uint64_t> pending;
};

// Totals for the test accessors at the end of the file; atomic because registrations and
// deliveries may happen on different threads.
std::atomic<uint64_t> registered{0};
std::atomic<uint64_t> delivered{0};

// Never destroyed: a watcher thread left running may still deliver while
// exit handlers run.
Iterators& iterators() {
  static Iterators* it = new Iterators;
  return *it;
}

// Every handle, for iterators, notifications and iterated objects alike, comes from this one
// increasing sequence.
io_object_t new_handle() {
  auto& it = iterators();
  std::lock_guard lock(it.mu);
  return ++it.next;
}

// Reads the profile's failure list on every call; without the file nothing fails. Pairs are
// whitespace-separated tokens, e.g. "IOUSBHostDevice IOServiceTerminate" makes exactly that
// registration fail.
bool registration_fails(std::string_view class_name, std::string_view type) {
  auto text = profile_file("iokit-notify-fail");
  if (!text) return false;
  std::istringstream in(*text);
  std::string cls, typ;
  while (in >> cls >> typ) {
    if (cls == class_name && typ == type) return true;
  }
  return false;
}

// Calls every registration whose event was posted since it last looked.
void deliver(RunLoop& loop) {
  for (NotificationPort* port : loop.ports) {
    for (Registration& r : port->registrations) {
      if (r.counter.empty()) continue;
      const uint64_t now = event_count_at(r.counter);
      if (now == r.seen) continue;
      // Normally the number of posts since the last look, e.g. seen 3 and now 5 gives 2; a counter
      // that went backwards, as when it is recreated, still counts as one event.
      const uint64_t count = now > r.seen ? now - r.seen : 1;
      r.seen = now;
      delivered += count;
      if (r.matching) {
        {
          auto& it = iterators();
          std::lock_guard lock(it.mu);
          // The count is added before the callback runs so that io_iterator_next, called from
          // inside the callback, finds the new objects.
          it.pending[r.handle] += count;
        }
        r.matching(r.refcon, r.handle);
      } else if (r.interest) {
        // An interest callback has no iterator to drain, so it is called once per posted event.
        for (uint64_t i = 0; i < count; ++i) {
          r.interest(r.refcon, r.handle, IO_MESSAGE_SERVICE_PROPERTY_CHANGE, nullptr);
        }
      }
    }
  }
}

void perform_blocks(RunLoop& loop) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(loop.blocks_mutex);
    // Swapping under the lock lets blocks run unlocked; a block queued meanwhile, even by a
    // running block, waits for the next pass.
    due.swap(loop.blocks);
  }
  for (auto& block : due) block();
}

}  // namespace

// The mach port argument is ignored; the port is freed by io_notification_port_destroy.
IONotificationPortRef io_notification_port_create(mach_port_t) {
  auto* port = new NotificationPort;
  port->source.port = port;
  return port;
}

// Removes its matching iterators from the shared table so io_iterator_next on them returns 0
// afterwards.
void io_notification_port_destroy(IONotificationPortRef port) {
  if (!port) return;
  {
    auto& it = iterators();
    std::lock_guard lock(it.mu);
    for (const auto& r : port->registrations) {
      if (r.matching) it.pending.erase(r.handle);
    }
  }
  delete port;
}

CFRunLoopSourceRef io_notification_port_get_run_loop_source(IONotificationPortRef port) {
  return port ? &port->source : nullptr;
}

kern_return_t io_service_add_matching_notification(IONotificationPortRef port,
                                                   std::string_view notification_type,
                                                   std::optional<MatchingDictionary> matching,
                                                   IOServiceMatchingCallback callback,
                                                   void* refcon, io_iterator_t* iterator) {
  // Only IOUSBHostDevice first-match and terminated requests get a counter; any other class or
  // type registers successfully but never fires.
  if (!port || !matching || !callback || !iterator) return IO_RETURN_BAD_ARGUMENT;
  if (registration_fails(matching->class_name, notification_type)) return IO_RETURN_UNSUPPORTED;
  Registration r;
  if (matching->class_name == "IOUSBHostDevice") {
    if (notification_type == IO_FIRST_MATCH_NOTIFICATION) r.counter = event_counter_path(SimEvent::UsbDevice);
    if (notification_type == IO_TERMINATED_NOTIFICATION) r.counter = event_counter_path(SimEvent::UsbDeviceGone);
  }
  // Starting from the current count means events posted before registration are never delivered.
  if (!r.counter.empty()) r.seen = event_count_at(r.counter);
  r.matching = callback;
  r.refcon = refcon;
  r.handle = new_handle();
  {
    auto& it = iterators();
    std::lock_guard lock(it.mu);
    // A new iterator starts empty: io_iterator_next returns 0 until a matching event arrives.
    it.pending[r.handle] = 0;
  }
  *iterator = r.handle;
  port->registrations.push_back(r);
  ++registered;
  return KERN_SUCCESS;
}

kern_return_t io_service_add_interest_notification(IONotificationPortRef port,
                                                   io_service_t service,
                                                   std::string_view interest_type,
                                                   IOServiceInterestCallback callback,
                                                   void* refcon, io_object_t* notification) {
  // Only general interest has a counter; the service handle is what the callback receives, while
  // the returned notification handle is fresh and is not kept.
  if (!port || service == 0 || !callback || !notification) return IO_RETURN_BAD_ARGUMENT;
  Registration r;
  if (interest_type == IO_GENERAL_INTEREST) r.counter = event_counter_path(SimEvent::BatteryInterest);
  if (!r.counter.empty()) r.seen = event_count_at(r.counter);
  r.interest = callback;
  r.refcon = refcon;
  r.handle = service;
  *notification = new_handle();
  port->registrations.push_back(r);
  ++registered;
  return KERN_SUCCESS;
}

// Each object taken is a new handle and uses up one pending count; an unknown or empty iterator
// gives 0.
io_object_t io_iterator_next(io_iterator_t iterator) {
  auto& it = iterators();
  std::lock_guard lock(it.mu);
  auto found = it.pending.find(iterator);
  if (found == it.pending.end() || found->second == 0) return 0;
  --found->second;
  return ++it.next;
}

CFRunLoopRef cf_run_loop_get_current() {
  // One loop per thread, living until that thread exits.
  thread_local RunLoop loop;
  return &loop;
}

void cf_run_loop_add_source(CFRunLoopRef loop, CFRunLoopSourceRef source, std::string_view) {
  if (!loop || !source) return;
  // A port added twice is still delivered to only once per pass.
  if (std::find(loop->ports.begin(), loop->ports.end(), source->port) == loop->ports.end()) {
    loop->ports.push_back(source->port);
  }
}

void cf_run_loop_run() {
  RunLoop& loop = *cf_run_loop_get_current();
  // With no ports there is nothing to wait for, so it returns at once; stopped is reset next, so
  // only a stop issued after this point ends the loop.
  if (loop.ports.empty()) return;
  loop.stopped.store(false);
  // Counters change by a write into the state directory: watch it. Only
  // where it cannot be watched, look again once a second; a real run loop
  // sleeps until something happens, and so does this one.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  bool watched = watch >= 0;
  if (watch >= 0) {
    for (NotificationPort* port : loop.ports) {
      for (const Registration& r : port->registrations) {
        if (r.counter.empty()) continue;
        // Watches the counter's directory rather than the file, so counters created or replaced
        // later are still seen.
        const std::string dir = r.counter.substr(0, r.counter.rfind('/'));
        if (::inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0)
          watched = false;
      }
    }
  }
  while (!loop.stopped.load()) {
    deliver(loop);
    perform_blocks(loop);
    if (loop.stopped.load()) break;
    pollfd fds[2] = {{loop.wake_fd, POLLIN, 0}, {watch, POLLIN, 0}};
    ::poll(fds, watch >= 0 ? 2 : 1, watched ? -1 : 1000);
    alignas(inotify_event) char buf[4096];
    if (watch >= 0) {
      // The event contents are otherwise ignored: any change just leads to another deliver at the
      // top of the loop; the non-blocking read ends the drain.
      for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        // A directory that went away is watched no more: back to looking
        // once a second.
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
          if (e->mask & IN_IGNORED) watched = false;
          at += ssize_t(sizeof(inotify_event)) + e->len;
        }
      }
    }
    // Reading the eventfd resets it, so several wakes collapse into one pass.
    uint64_t drained = 0;
    (void)!::read(loop.wake_fd, &drained, sizeof drained);
  }
  if (watch >= 0) ::close(watch);
}

void cf_run_loop_stop(CFRunLoopRef loop) {
  if (!loop) return;
  loop->stopped.store(true);
  // The wake is needed so a loop sleeping in poll notices the flag.
  cf_run_loop_wake_up(loop);
}

// Queuing alone does not wake the loop: the block runs on its next pass, which cf_run_loop_wake_up
// brings about.
void cf_run_loop_perform_block(CFRunLoopRef loop, std::string_view, std::function<void()> block) {
  if (!loop || !block) return;
  std::lock_guard lock(loop->blocks_mutex);
  loop->blocks.push_back(std::move(block));
}

// Adds one to the eventfd counter; several writes before the loop reads are seen as one wake.
void cf_run_loop_wake_up(CFRunLoopRef loop) {
  if (!loop) return;
  const uint64_t one = 1;
  (void)!::write(loop->wake_fd, &one, sizeof one);
}

}  // namespace orvanite::platform::os

namespace orvanite::platform::sim {

uint64_t notifications_registered() { return os::registered.load(); }
uint64_t notification_events_delivered() { return os::delivered.load(); }

}  // namespace orvanite::platform::sim
