// The road out: what an exit closes, in which order, and that nothing reaches
// the daemon after the exit's "restoreAllAuto".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commands.h"
#include "helper_gate.h"
#include "lib.h"
#include "settings.h"
#include "shell_double.h"
#include "tray_item.h"

using namespace orvanite;
using namespace orvanite::testing;
using namespace std::chrono_literals;
using models::AppSettings;
namespace macos = orvanite::platform::macos;

namespace {

const std::string RESTORE = R"(daemon {"cmd":"restoreAllAuto"})";

bool is_daemon_line(const std::string& line) { return line.starts_with("daemon "); }

std::vector<std::string> daemon_lines(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  std::copy_if(log.begin(), log.end(), std::back_inserter(out), is_daemon_line);
  return out;
}

// An app with its item, fan 0 set to full power but reading automatic, so
// every emitted snapshot would send a heartbeat and set the fan again.
class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.add_window("main");
    app.add_window("popup");
    fake.snapshot.host.fans = {{0, "Left", 1200, 1200, 6200, std::nullopt, models::FanMode::Auto}};
    full_power.fanModes = {{0, models::FanControlPref::FullPower}};
  }
  void start() {
    app.manage(std::make_shared<Backend>(fake.make()));
    app.manage(std::make_shared<settings::SettingsState>(full_power));
    ASSERT_TRUE(tray::setup_tray(app));
    app.log.take();
  }

  RecApp app;
  FakeBackend fake{app.log};
  AppSettings full_power = AppSettings::default_();
};

TEST_F(ExitTest, QuitTakesTheItemAwayRestoresAndLetsNothingThroughAfter) {
  start();
  tray::emit_snapshot(app, fake.snapshot, full_power);
  EXPECT_EQ(daemon_lines(app.log.take()),
            (std::vector<std::string>{R"(daemon {"cmd":"heartbeat"})", R"(daemon {"cmd":"setTarget","id":0,"rpm":6200})"}));

  tray::on_menu_event(app, "quit");
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{"tray remove", RESTORE, "exit 0"}));

  // A poll cycle that was still under way: no heartbeat, no full power.
  tray::emit_snapshot(app, fake.snapshot, full_power);
  EXPECT_EQ(daemon_lines(app.log.take()), std::vector<std::string>{});
  // The fan commands of the page are refused too.
  fw::CommandRouter router = commands::command_router();
  std::optional<fw::CommandResult> answer;
  router.dispatch(
      app, "main", "set_fan_manual", {{"id", 0}, {"rpm", 6200}}, [&](fw::CommandResult r) { answer = std::move(r); },
      [](std::function<void()> work) { work(); });
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(), HelperGate::CLOSED_TEXT);

  // The exit event restores once more, and that is the last request.
  lib::on_run_event(app, fw::RunEvent::Exit);
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{"tray remove", RESTORE}));
}

// An ending signal quits; one more while the exit is under way does nothing
// at all: no second Quit, no request.
TEST_F(ExitTest, AnEndingSignalDuringTheExitChangesNothing) {
  start();
  lib::on_termination_signal(app, SIGTERM);
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{"tray remove", RESTORE, "exit 0"}));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) lib::on_termination_signal(app, signal);
  EXPECT_EQ(app.log.take(), std::vector<std::string>{});
}

// Any exit (a restart after an update, the page's own) closes the way first.
TEST_F(ExitTest, TheExitEventAloneClosesTheWayBeforeItsRestore) {
  start();
  lib::on_run_event(app, fw::RunEvent::Exit);
  EXPECT_EQ(app.log.take(), (std::vector<std::string>{"tray remove", RESTORE}));
  tray::emit_snapshot(app, fake.snapshot, full_power);
  EXPECT_EQ(daemon_lines(app.log.take()), std::vector<std::string>{});
}

// Quit while a poll thread waits for the daemon's answer to its heartbeat: the
// restore goes out only once that answer is in, and the cycle's full-power
// request after it is refused, whichever thread gets where first.
TEST_F(ExitTest, ARequestUnderWayIsAnsweredBeforeTheRestoreAndNothingFollowsIt) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    RecApp each;
    each.add_window("main");
    each.add_window("popup");
    FakeBackend backend{each.log};
    backend.snapshot = fake.snapshot;
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    bool first = true;
    backend.daemon = [&](const macos::Request& r) -> Result<macos::Response> {
      if (std::holds_alternative<macos::Request::Heartbeat>(r.value) && std::exchange(first, false)) {
        entered.set_value();
        released.wait();
        each.log.add("heartbeat answered");
      }
      return macos::Response{true, {}, {}, {}};
    };
    each.manage(std::make_shared<Backend>(backend.make()));
    each.manage(std::make_shared<settings::SettingsState>(full_power));
    ASSERT_TRUE(tray::setup_tray(each));
    each.log.take();

    std::thread poll([&] { tray::emit_snapshot(each, backend.snapshot, full_power); });
    entered.get_future().wait();
    std::thread quit([&] { tray::quit(each); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 5));  // lets quit reach the gate, or not
    release.set_value();
    quit.join();
    poll.join();

    const auto log = each.log.take();
    const auto restore = std::find(log.begin(), log.end(), RESTORE);
    ASSERT_NE(restore, log.end());
    EXPECT_LT(std::find(log.begin(), log.end(), std::string("heartbeat answered")), restore);
    EXPECT_EQ(std::find_if(restore + 1, log.end(), is_daemon_line), log.end());
  }
}

// A daemon that never answers does not hold the exit: after the wait the
// requests under way are abandoned, and the restore still goes out.
TEST(HelperGate, ARequestNeverAnsweredIsAbandonedAfterTheWait) {
  std::mutex mutex;
  std::vector<std::string> sent;
  std::vector<macos::helper_client::CallLimits> limits_seen;
  std::promise<void> entered;
  HelperSend send = [&](const macos::Request& r,
                        const macos::helper_client::CallLimits& limits) -> Result<macos::Response> {
    {
      std::lock_guard lock(mutex);
      sent.push_back(macos::request_text(r));
      limits_seen.push_back(limits);
    }
    if (std::holds_alternative<macos::Request::Heartbeat>(r.value)) {
      entered.set_value();
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any never;
      never.wait(lock, limits.abandon, [] { return false; });
      return err(std::string(macos::helper_client::ABANDONED_TEXT));
    }
    return macos::Response{true, {}, {}, {}};
  };
  HelperGate gate(send);

  auto heartbeat = std::async(std::launch::async, [&] { return gate.call(macos::Request::Heartbeat{}); });
  entered.get_future().wait();
  gate.close(50ms);
  ASSERT_EQ(heartbeat.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(heartbeat.get().error(), macos::helper_client::ABANDONED_TEXT);

  auto refused = gate.call(macos::Request::Ping{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), HelperGate::CLOSED_TEXT);
  ASSERT_TRUE(gate.restore_all_auto());
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"cmd":"heartbeat"})", R"({"cmd":"restoreAllAuto"})"}));
  // The last restore waits on the daemon as long as any request may.
  const macos::helper_client::CallLimits usual;
  EXPECT_EQ(limits_seen.back().write, usual.write);
  EXPECT_EQ(limits_seen.back().read, usual.read);
  EXPECT_FALSE(limits_seen.back().abandon.stop_possible());
}

}  // namespace
