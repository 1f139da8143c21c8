// The watcher threads on the simulated Mac: notifications posted to the
// simulated IOKit reach the poll threads' channels from the watchers' run loops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/macos/power_source_watch.h"
#include "platform/macos/usb_hotplug.h"
#include "platform/sim/events.h"
#include "platform/sim/notify.h"
#include "sim_env.h"

using namespace orvanite::platform::macos;
using namespace std::chrono_literals;
namespace sim = orvanite::platform::sim;
namespace fs = std::filesystem;
using orvanite::Status;
using orvanite::testing::SimEnv;

namespace {

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Waits until `n` more posted events have been handed to callbacks.
bool delivered(uint64_t before, uint64_t n) {
  return eventually([&] { return sim::notification_events_delivered() >= before + n; });
}

std::string thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) return comm;
  }
  return "";
}

// Standard error goes to a file the test can read while threads still write.
class StderrToFile {
 public:
  StderrToFile() : path_(fs::temp_directory_path() / ("orvanite-stderr-" + std::to_string(::getpid()))) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    fs::remove(path_);
  }
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

}  // namespace

TEST(UsbHotplugWatcher, PlugAndUnplugEachSignalOnce) {
  SimEnv env;
  auto [sender, receiver] = orvanite::wake_channel();
  const uint64_t registered = sim::notifications_registered();
  auto watcher = spawn_usb_hotplug_watcher(sender);
  ASSERT_TRUE(eventually([&] { return sim::notifications_registered() == registered + 4; }));
  EXPECT_EQ(thread_named("orvanite-usb-ho"), "orvanite-usb-ho");

  for (sim::SimEvent e : {sim::SimEvent::UsbDevice, sim::SimEvent::UsbDeviceGone}) {
    const uint64_t before = sim::notification_events_delivered();
    sim::post_event(e);
    ASSERT_TRUE(delivered(before, 1));
    EXPECT_TRUE(receiver.try_receive());
    EXPECT_FALSE(receiver.try_receive());
  }

  // Three devices while the poll thread is busy: one wake-up waits for it.
  const uint64_t before = sim::notification_events_delivered();
  for (int i = 0; i < 3; ++i) sim::post_event(sim::SimEvent::UsbDevice);
  ASSERT_TRUE(delivered(before, 3));
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());
}

TEST(UsbHotplugWatcher, FailedRegistrationIsReportedAndTheOthersStay) {
  SimEnv env("usb-notify-fail");
  auto [sender, receiver] = orvanite::wake_channel();
  const uint64_t registered = sim::notifications_registered();
  testing::internal::CaptureStderr();
  auto watcher = spawn_usb_hotplug_watcher(sender);
  ASSERT_TRUE(eventually([&] { return sim::notifications_registered() == registered + 3; }));
  // The line is written before the run loop starts; give the loop an unplug.
  const uint64_t before = sim::notification_events_delivered();
  sim::post_event(sim::SimEvent::UsbDeviceGone);
  ASSERT_TRUE(delivered(before, 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orvanite: USB notify IOUSBDevice/IOServiceTerminate: "
            "IOServiceAddMatchingNotification kr=-536870201\n");
  EXPECT_TRUE(receiver.try_receive());
}

TEST(UsbHotplugWatcher, NoRegistrationEndsTheWatcher) {
  SimEnv env("usb-notify-none");
  auto [sender, receiver] = orvanite::wake_channel();
  testing::internal::CaptureStderr();
  Status result = run_usb_hotplug_loop(sender);
  std::string lines = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no USB notifications registered");
  const std::string kr = "IOServiceAddMatchingNotification kr=-536870201\n";
  EXPECT_EQ(lines, "orvanite: USB notify IOUSBHostDevice/IOServiceFirstMatch: " + kr +
                       "orvanite: USB notify IOUSBHostDevice/IOServiceTerminate: " + kr +
                       "orvanite: USB notify IOUSBDevice/IOServiceFirstMatch: " + kr +
                       "orvanite: USB notify IOUSBDevice/IOServiceTerminate: " + kr);

  // The spawned thread reports the failure on a line of its own.
  StderrToFile err;
  auto watcher = spawn_usb_hotplug_watcher(sender);
  const std::string last = "orvanite: USB hotplug watcher failed: no USB notifications registered\n";
  ASSERT_TRUE(eventually([&] { return err.text().find(last) != std::string::npos; })) << err.text();
  EXPECT_EQ(err.text(), lines + last);
}

TEST(PowerSourceWatcher, BatteryMessagesSignal) {
  SimEnv env;
  auto [sender, receiver] = orvanite::wake_channel();
  const uint64_t registered = sim::notifications_registered();
  auto watcher = spawn_power_source_watcher(sender);
  ASSERT_TRUE(eventually([&] { return sim::notifications_registered() == registered + 1; }));
  EXPECT_EQ(thread_named("orvanite-power-"), "orvanite-power-");

  const uint64_t before = sim::notification_events_delivered();
  for (int i = 0; i < 2; ++i) sim::post_event(sim::SimEvent::BatteryInterest);
  ASSERT_TRUE(delivered(before, 2));
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());
  // USB events are not its business.
  const uint64_t usb = sim::notification_events_delivered();
  sim::post_event(sim::SimEvent::UsbDevice);
  sim::post_event(sim::SimEvent::BatteryInterest);
  ASSERT_TRUE(delivered(usb, 1));
  EXPECT_TRUE(receiver.try_receive());
  EXPECT_FALSE(receiver.try_receive());
}

TEST(PowerSourceWatcher, DesktopWithoutBattery) {
  SimEnv env("no-smc");
  auto [sender, receiver] = orvanite::wake_channel();
  Status result = run_power_source_loop(sender);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no AppleSmartBattery service (desktop / no battery)");

  StderrToFile err;
  auto watcher = spawn_power_source_watcher(sender);
  const std::string line =
      "orvanite: power source watcher failed: no AppleSmartBattery service (desktop / no battery)\n";
  ASSERT_TRUE(eventually([&] { return !err.text().empty(); }));
  EXPECT_EQ(err.text(), line);
}

// A stopped watcher's run loop ends and its thread is joined, whether the stop
// comes while the loop runs or before it has started.
TEST(Watchers, StopEndsTheRunLoopAndJoinsTheThread) {
  SimEnv env;
  struct Case {
    const char* thread;
    std::jthread (*spawn)(orvanite::WakeSender);
    uint64_t registrations;
  } cases[] = {
      {"orvanite-usb-ho", spawn_usb_hotplug_watcher, 4},
      {"orvanite-power-", spawn_power_source_watcher, 1},
  };
  for (const auto& c : cases) {
    auto [sender, receiver] = orvanite::wake_channel();
    const uint64_t registered = sim::notifications_registered();
    std::jthread watcher = c.spawn(std::move(sender));
    ASSERT_TRUE(eventually([&] { return sim::notifications_registered() == registered + c.registrations; }));
    ASSERT_EQ(thread_named(c.thread), c.thread);
    watcher.request_stop();
    watcher.join();
    EXPECT_EQ(thread_named(c.thread), "") << c.thread;
    // The watcher held the only sender: it went with the thread.
    EXPECT_EQ(receiver.wait_for(0ms), orvanite::WakeReceiver::Wait::Disconnected) << c.thread;

    // Stopped at once, most often before the loop runs: a lost stop would
    // leave the join waiting for ever.
    for (int i = 0; i < 20; ++i) {
      auto [tx, rx] = orvanite::wake_channel();
      std::jthread quick = c.spawn(std::move(tx));
    }
  }
}
