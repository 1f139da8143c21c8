// Usage analytics: event bodies, the heartbeat's naming, screens, settings
// and visibility read through the application double, and real posts to a
// loopback HTTP server started here.
#include "telemetry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app_double.h"
#include "settings.h"

namespace {

using namespace orvanite;
using namespace orvanite::telemetry;
using namespace std::chrono_literals;
using orvanite::testing::FakeApp;

// The fixed client id that every expected event body in these tests carries.
const std::string ID = "3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c";

// One parsed request as the loopback server received it.
struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  size_t closed_before = 0;  // silent server: held connections already closed by their clients
};

// A plain HTTP server on 127.0.0.1 that records every request. It answers
// 200, or, when `silent`, holds the connection open without a word.
class LoopbackServer {
 public:
  // Binds port 0 on loopback, so the kernel picks a free port, which getsockname then reads back.
  // A failure only records a test failure; construction goes on.
  explicit LoopbackServer(bool silent = false) : silent_(silent) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen on loopback";
    port_ = ntohs(addr.sin_port);
    // The serving thread starts only after port_ is set, so endpoint() is usable as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ at least every 20 ms, so the join ends soon after. The held connections are
  // closed only here, which is what ends any client still waiting on the silent server.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/send"; }

  // Held connections whose client has closed its end, once there are n; what
  // there is after a generous bound.
  size_t wait_for_closed(size_t n) {
    // 2000 rounds of 10 ms bound the wait at about 20 s.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mutex_);
        // The lock is held only for the check, so the serving thread can keep adding connections
        // between checks.
        if (closed_held_locked() >= n) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return closed_held_locked();
  }

  // The first n requests, once they have arrived; what there is after a
  // generous bound, so a missing request fails the test instead of hanging it.
  std::vector<HttpRequest> wait_for(size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate also stops spurious wake-ups from returning early. A copy is returned, so
    // later requests do not change what the caller holds.
    cv_.wait_for(lock, 20s, [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      // A 20 ms poll lets the loop see stop_ without blocking in accept.
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      HttpRequest request;
      // The silent server records the request and keeps the socket without ever writing to it. A
      // request that cannot be read is closed and not recorded.
      if (silent_) {
        if (read_request(fd, request)) {
          std::lock_guard lock(mutex_);
          // How many held connections the clients had already given up on.
          request.closed_before = closed_held_locked();
          held_.push_back(fd);
          requests_.push_back(std::move(request));
          // Wakes any wait_for call that is waiting for the request count.
          cv_.notify_all();
        } else {
          ::close(fd);
        }
        continue;
      }
      // The plain server answers 200 with a two-byte body and closes. A request that failed to
      // read is closed without a reply and is never recorded.
      if (read_request(fd, request)) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::write(fd, reply.data(), reply.size());
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        cv_.notify_all();
      }
      ::close(fd);
    }
  }

  // The caller must hold mutex_. A zero-byte peek means the client shut its end down; pending data
  // or "would block" counts as still open.
  size_t closed_held_locked() const {
    size_t closed = 0;
    for (int fd : held_) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ++closed;
    }
    return closed;
  }

  static bool read_request(int fd, HttpRequest& out) {
    // The 5 s receive time-out makes a stalled client fail the read instead of blocking the
    // serving thread.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    size_t head_end;
    // Reads until the blank line that ends the headers. A connection closed before that returns
    // false.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // For "POST /api/send HTTP/1.1" the method is "POST" and the target is "/api/send", the text
    // between the first and last spaces.
    out.method = first.substr(0, first.find(' '));
    out.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    // The loop does not run when the head is only a request line, since line_end is then npos.
    for (size_t pos = line_end + 2; pos < head.size() && line_end != std::string::npos;) {
      size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // Values keep everything after the colon except the leading spaces. A repeated header keeps
      // its last value.
      out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
      if (end == std::string::npos) break;
      pos = end + 2;
    }
    // A client that sent an Expect header waits for 100 Continue before it sends the body.
    if (out.headers.count("expect")) {
      const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!::write(fd, cont, sizeof cont - 1);
    }
    // Without Content-Length the body is whatever arrived with the head.
    size_t length = out.headers.count("content-length") ? std::stoul(out.headers["content-length"]) : 0;
    // Bytes already read past the head begin the body. Reading goes on until the body reaches
    // Content-Length.
    out.body = data.substr(head_end + 4);
    while (out.body.size() < length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      out.body.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  bool silent_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Atomic because the test thread writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::vector<int> held_;  // under mutex_
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// "(none)" stands for no body, so a missing body prints instead of failing.
std::string body_text(const std::optional<Json>& body) { return body ? body->dump() : "(none)"; }

// The name a heartbeat body carries, or "(none)" for no body.
std::string heartbeat_name(const std::optional<Json>& body) {
  if (!body) return "(none)";
  // "(no name)" is a body whose payload has no name member, as plain page views have; "(none)" is
  // no body at all.
  return body->at("payload").value("name", "(no name)");
}

// An application with settings and an analytics client posting to `endpoint`.
void manage_analytics(FakeApp& app, const std::string& endpoint, bool usage = true,
                      models::LocalePreference locale = models::LocalePreference::En,
                      std::chrono::milliseconds timeout = REQUEST_TIMEOUT) {
  // Settings are registered before the client, with reporting on and English unless the caller
  // says otherwise. The time-out goes to the client's requests.
  auto s = models::AppSettings::default_();
  s.usageDataEnabled = usage;
  s.locale = locale;
  app.manage(std::make_shared<settings::SettingsState>(s));
  app.manage(std::make_shared<Telemetry>(ID, endpoint, timeout));
}

TEST(TelemetryEvent, BodiesHoldEveryMemberInSortedOrder) {
  Telemetry t(ID);
  // Without an endpoint argument the client posts to this default.
  EXPECT_EQ(t.endpoint(), "https://analytics.orvanite.invalid/api/send");
  // dump() writes members in sorted key order. "name" appears only when the event is given one, as
  // the second body shows.
  EXPECT_EQ(t.event(DEFAULT_SCREEN, std::nullopt, "en-US", "1512x982").dump(),
            R"({"payload":{"data":{"platform":"macOS","version":"0.1.0-alpha.30"},)"
            R"("hostname":"orvanite.quillanmoor.tools","id":"3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c",)"
            R"("language":"en-US","screen":"1512x982","title":"This Mac","url":"/mac",)"
            R"("website":"9a41c2e7-63d8-4f0b-b5e2-1d7f80c3a6b4"},"type":"event"})");
  EXPECT_EQ(t.event(POPUP_SCREEN, "alive", "tr-TR", "0x0").dump(),
            R"({"payload":{"data":{"platform":"macOS","version":"0.1.0-alpha.30"},)"
            R"("hostname":"orvanite.quillanmoor.tools","id":"3f2b8c1e-9a4d-4e7f-b6c5-0d1e2f3a4b5c",)"
            R"("language":"tr-TR","name":"alive","screen":"0x0","title":"Popup","url":"/popup",)"
            R"("website":"9a41c2e7-63d8-4f0b-b5e2-1d7f80c3a6b4"},"type":"event"})");
}

TEST(TelemetryEvent, PostSendsJsonWithTheFixedUserAgent) {
  LoopbackServer server;
  Telemetry t(ID, server.endpoint());
  Json body = t.event(DEFAULT_SCREEN, "heartbeat", "en-US", "1920x1200");
  // Posts to the loopback server. The body must arrive exactly as dump() wrote it.
  t.post(body);
  auto got = server.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/api/send");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  // The user agent is fixed and does not depend on the host.
  EXPECT_EQ(got[0].headers["user-agent"], "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) Orvanite/0.1.0-alpha.30");
  EXPECT_EQ(got[0].body, body.dump());
}

TEST(TelemetryEvent, PostGivesUpOnAServerThatNeverAnswers) {
  LoopbackServer silent(true);
  Telemetry t(ID, silent.endpoint(), 300ms);
  // Runs in async so that a send that never ends fails the wait below instead of hanging the test.
  auto sent = std::async(std::launch::async, [&] { t.post(t.event(DEFAULT_SCREEN, std::nullopt, "en-US", "0x0")); });
  // The bound only keeps a broken client from hanging the test; the send
  // gives up at its 300 ms time-out.
  ASSERT_EQ(sent.wait_for(60s), std::future_status::ready) << "the send never gave up";
  // The request did reach the server, so the time-out ended a wait for a reply and not a
  // connection attempt.
  ASSERT_EQ(silent.wait_for(1).size(), 1u);
  // The server never closed it: the client gave up on its own.
  EXPECT_EQ(silent.wait_for_closed(1), 1u);
}

TEST(TelemetryScreens, TabKeysAreExact) {
  struct Case {
    const char* key;
    std::optional<TelemetryScreen> screen;
  } cases[] = {
      {"mac", TelemetryScreen{"/mac", "This Mac"}},
      {"devices", TelemetryScreen{"/devices", "Devices"}},
      {"popup", TelemetryScreen{"/popup-editor", "Popup editor"}},
      {"tray", TelemetryScreen{"/tray-editor", "Tray editor"}},
      {"settings", TelemetryScreen{"/settings", "Settings"}},
      {"Devices", std::nullopt},
      {"foo", std::nullopt},
      {"", std::nullopt},
  };
  // Keys must match exactly, case included. The "popup" tab is the popup editor, not POPUP_SCREEN.
  for (const auto& c : cases) EXPECT_EQ(main_tab_screen(c.key), c.screen) << c.key;
}

TEST(TelemetryActivity, MainScreenReportsOnlyChanges) {
  Telemetry t(ID);
  EXPECT_EQ(t.main_screen(), DEFAULT_SCREEN);
  // set_main_screen returns true only when the screen changes.
  EXPECT_FALSE(t.set_main_screen(DEFAULT_SCREEN));
  EXPECT_TRUE(t.set_main_screen(SETTINGS_SCREEN));
  EXPECT_EQ(t.main_screen(), SETTINGS_SCREEN);
  EXPECT_FALSE(t.set_main_screen(SETTINGS_SCREEN));
}

TEST(TelemetryActivity, HeartbeatIsNamedAfterWhatTheUserSees) {
  auto now = Clock::now();
  Telemetry fresh(ID);
  // A client that has had no view names its heartbeat "alive". When the second argument is true it
  // is "heartbeat", and when the first is false there is no body.
  EXPECT_EQ(heartbeat_name(fresh.heartbeat(true, false, "en-US", "0x0", now)), "alive");
  EXPECT_EQ(heartbeat_name(fresh.heartbeat(true, true, "en-US", "0x0", now)), "heartbeat");
  EXPECT_EQ(heartbeat_name(fresh.heartbeat(false, false, "en-US", "0x0", now)), "(none)");

  Telemetry t(ID);
  // before and after bracket the instant the view records. So before + 59 s is surely within a
  // minute of it, and after + 60 s is surely a minute or more past it.
  auto before = Clock::now();
  ASSERT_TRUE(t.view(POPUP_SCREEN, true, "en-US", "0x0"));
  auto after = Clock::now();
  struct Case {
    const char* name;
    Clock::time_point now;
    bool visible;
    const char* expected;
  } cases[] = {
      {"59 s after the view, hidden", before + 59s, false, "heartbeat"},
      {"59.999 s after the view, hidden", before + 59999ms, false, "heartbeat"},
      {"60 s after the view, hidden", after + 60s, false, "alive"},
      {"an hour after the view, visible", after + 1h, true, "heartbeat"},
      {"a clock before the view", before - 1h, false, "heartbeat"},
  };
  for (const auto& c : cases) {
    auto body = t.heartbeat(true, c.visible, "en-US", "0x0", c.now);
    EXPECT_EQ(heartbeat_name(body), c.expected) << c.name;
    if (body) {
      // The heartbeat carries the last viewed screen's URL.
      EXPECT_EQ(body->at("payload").at("url"), "/popup") << c.name;
    }
  }
}

TEST(TelemetryActivity, ViewsAreRecordedWhileReportingIsOff) {
  Telemetry t(ID);
  // With reporting off there is no body to send, but the screen is still recorded for the
  // heartbeat.
  EXPECT_EQ(body_text(t.view(*main_tab_screen("devices"), false, "en-US", "0x0")), "(none)");
  auto body = t.heartbeat(true, false, "en-US", "0x0", Clock::now());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("payload").at("url"), "/devices");
  // The view recorded with reporting off still counts as recent, so the heartbeat is named
  // "heartbeat".
  EXPECT_EQ(body->at("payload").at("name"), "heartbeat");
}

// An explicit locale ignores the system language. Auto gives tr-TR for any Turkish system tag,
// whatever its case or region, and en-US for every other tag or none.
TEST(TelemetrySettings, LanguageTags) {
  using models::LocalePreference;
  struct Case {
    LocalePreference locale;
    std::optional<std::string> system;
    const char* tag;
  } cases[] = {
      {LocalePreference::En, "tr-TR", "en-US"},
      {LocalePreference::Tr, "de-DE", "tr-TR"},
      {LocalePreference::Auto, "TR-TR", "tr-TR"},
      {LocalePreference::Auto, "tr", "tr-TR"},
      {LocalePreference::Auto, "de-DE", "en-US"},
      {LocalePreference::Auto, "en-GB", "en-US"},
      {LocalePreference::Auto, std::nullopt, "en-US"},
  };
  for (const auto& c : cases) EXPECT_EQ(language_tag(c.locale, c.system), c.tag) << c.system.value_or("(none)");
}

TEST(TelemetrySettings, SendSettingsReadsTheCurrentSettings) {
  FakeApp app;
  // With no settings registered there is nothing to send and no value.
  EXPECT_FALSE(send_settings(app));
  auto s = models::AppSettings::default_();
  s.locale = models::LocalePreference::Tr;
  s.usageDataEnabled = false;
  app.manage(std::make_shared<settings::SettingsState>(s));
  // The pair is (usage data enabled, language tag).
  EXPECT_EQ(send_settings(app), std::make_pair(false, std::string("tr-TR")));
}

// The logical size is the physical size divided by the scale and rounded half away from zero. 3024
// / 2 = 1512, 2880 / 1.5 = 1920, and 1001 / 2 = 500.5 rounds to 501. No primary monitor and a
// failed query both give "0x0".
TEST(TelemetryApp, ScreenSizeInLogicalPoints) {
  using framework::Monitor;
  struct Case {
    const char* name;
    Result<std::optional<Monitor>> primary;
    const char* text;
  } cases[] = {
      {"retina laptop", std::optional<Monitor>(Monitor{"", {}, {3024, 1964}, 2}), "1512x982"},
      {"scale 1.5", std::optional<Monitor>(Monitor{"", {}, {2880, 1800}, 1.5}), "1920x1200"},
      {"halves away from zero", std::optional<Monitor>(Monitor{"", {}, {1001, 999}, 2}), "501x500"},
      {"no primary monitor", std::optional<Monitor>(), "0x0"},
      {"asking fails", err("no display"), "0x0"},
  };
  for (auto& c : cases) {
    FakeApp app;
    app.primary = c.primary;
    EXPECT_EQ(screen_size(app), c.text) << c.name;
  }
}

// A window counts when it is visible and not minimised. A visibility error counts as hidden, a
// minimised error as not minimised, and either window being seen is enough.
TEST(TelemetryApp, WindowVisibility) {
  struct Case {
    const char* name;
    std::optional<std::pair<Result<bool>, Result<bool>>> main, popup;  // (visible, minimised)
    bool seen;
  } cases[] = {
      {"no windows", std::nullopt, std::nullopt, false},
      {"both hidden", {{false, false}}, {{false, false}}, false},
      {"main shown", {{true, false}}, {{false, false}}, true},
      {"main shown but minimised", {{true, true}}, std::nullopt, false},
      {"main cannot tell visibility", {{err("gone"), false}}, std::nullopt, false},
      {"main cannot tell minimised", {{true, err("gone")}}, std::nullopt, true},
      {"popup shown", {{false, false}}, {{true, false}}, true},
      {"popup only, minimised main", {{true, true}}, {{true, false}}, true},
  };
  for (const auto& c : cases) {
    FakeApp app;
    if (c.main) {
      auto& w = app.add_window("main");
      w.visible = c.main->first;
      w.minimized = c.main->second;
    }
    if (c.popup) {
      auto& w = app.add_window("popup");
      w.visible = c.popup->first;
      w.minimized = c.popup->second;
    }
    EXPECT_EQ(any_window_visible(app), c.seen) << c.name;
  }
}

TEST(TelemetryApp, ReportViewSendsAPageViewWhenReportingIsOn) {
  LoopbackServer server;
  FakeApp app;
  app.primary = std::optional<framework::Monitor>(framework::Monitor{"", {}, {3024, 1964}, 2});
  manage_analytics(app, server.endpoint());
  // The language comes from the En locale and the screen from the monitor: 3024x1964 at scale 2
  // gives 1512x982.
  report_view(app, POPUP_SCREEN);
  auto got = server.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // A fresh client with the same id builds the body expected from report_view.
  EXPECT_EQ(got[0].body, Telemetry(ID).event(POPUP_SCREEN, std::nullopt, "en-US", "1512x982").dump());
}

TEST(TelemetryApp, ReportViewWithReportingOffOnlyRecords) {
  FakeApp app;
  // Reporting is off, so this endpoint is never contacted.
  manage_analytics(app, "http://127.0.0.1:9/api/send", false);
  report_view(app, SETTINGS_SCREEN);
  auto& t = app.state<Telemetry>();
  auto body = t.heartbeat(true, false, "en-US", "0x0", Clock::now());
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("payload").at("url"), "/settings");
}

TEST(TelemetryApp, TrackScreenReportsChangedTabsOfAVisibleWindow) {
  LoopbackServer server;
  FakeApp app;
  auto& main = app.add_window("main");
  main.visible = true;
  manage_analytics(app, server.endpoint());
  auto& t = app.state<Telemetry>();
  // The URL the heartbeat would carry, which follows the last recorded view and not main_screen.
  auto current_url = [&] {
    return t.heartbeat(true, true, "en-US", "0x0", Clock::now())->at("payload").at("url").get<std::string>();
  };
  // "heartbeat" after a recent view, "alive" before any.
  auto viewed = [&] { return heartbeat_name(t.heartbeat(true, false, "en-US", "0x0", Clock::now())); };

  track_screen(app, "main", "mac");  // already the main screen
  EXPECT_EQ(viewed(), "alive") << "no view recorded";
  // Keys that match no tab, like these two, change nothing.
  track_screen(app, "main", "Devices");
  track_screen(app, "main", "foo");
  EXPECT_EQ(t.main_screen(), DEFAULT_SCREEN);

  track_screen(app, "main", "devices");
  EXPECT_EQ(current_url(), "/devices");
  EXPECT_EQ(viewed(), "heartbeat");
  // An unchanged tab records and sends nothing.
  track_screen(app, "main", "devices");  // same tab again: nothing

  main.visible = false;
  track_screen(app, "main", "tray");  // hidden: remembered, not reported
  // A hidden window still updates main_screen, but records no view, so the heartbeat URL stays
  // /devices.
  EXPECT_EQ(t.main_screen(), main_tab_screen("tray"));
  EXPECT_EQ(current_url(), "/devices");

  main.visible = true;
  track_screen(app, "main", "settings");
  // Two sends, one for devices and one for settings. They may arrive in either order, hence the
  // sort.
  auto got = server.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> urls;
  for (const auto& r : got) urls.push_back(Json::parse(r.body)["payload"]["url"]);
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{"/devices", "/settings"}));
}

TEST(TelemetryApp, TrackScreenCommandReadsItsArgument) {
  FakeApp app;
  manage_analytics(app, "http://127.0.0.1:9/api/send", false);
  framework::CommandRouter router;
  // Registered as an async command. The job runner below runs each job at once, so out is set
  // before dispatch returns.
  router.async("track_screen", track_screen_command);
  auto call = [&](Json args) {
    std::optional<framework::CommandResult> out;
    router.dispatch(app, "main", "track_screen", std::move(args), [&](framework::CommandResult r) { out = r; },
                    [](std::function<void()> job) { job(); });
    return *out;
  };
  auto answered = call({{"screen", "tray"}});
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, Json(nullptr));
  EXPECT_EQ(app.state<Telemetry>().main_screen(), main_tab_screen("tray"));
  auto rejected = call({{"screen", 5}});
  ASSERT_FALSE(rejected);
  // An argument of the wrong type is refused with this exact message, and main_screen stays tray.
  EXPECT_EQ(rejected.error(), "invalid args `screen` for command `track_screen`: invalid type: integer `5`, expected a string");
}

TEST(TelemetryHeartbeat, AServerThatNeverAnswersHoldsUpNoOtherSend) {
  FakeApp app;
  app.add_window("main");
  app.add_window("popup");
  // Two worker threads for the heartbeat.
  Runtime runtime(2);
  LoopbackServer silent(true);  // goes first, so every held send ends with it
  // Time-outs far beyond the test: a send that had to wait for another to
  // give up would never arrive in time.
  manage_analytics(app, silent.endpoint(), true, models::LocalePreference::En, 600s);
  for (int i = 0; i < 8; ++i) report_view(app, i % 2 ? POPUP_SCREEN : SETTINGS_SCREEN);
  spawn_heartbeat(app, app.state<Telemetry>().shared_from_this(), runtime);

  auto got = silent.wait_for(9);
  ASSERT_EQ(got.size(), 9u) << "sends waited on each other";
  size_t heartbeats = 0;
  for (const auto& r : got) {
    // Only the heartbeat body has a "name" member, which the plain views lack.
    heartbeats += Json::parse(r.body)["payload"].contains("name");
    // If any held connection had already closed when a request arrived, that send had waited for
    // another to give up.
    EXPECT_EQ(r.closed_before, 0u) << "a send arrived only after another gave up";
  }
  EXPECT_EQ(heartbeats, 1u);
}

TEST(TelemetryHeartbeat, FirstTickGoesOutAtOnce) {
  LoopbackServer server;
  FakeApp app;
  app.add_window("main");
  app.add_window("popup");
  manage_analytics(app, server.endpoint());
  {
    Runtime runtime(2);
    spawn_heartbeat(app, app.state<Telemetry>().shared_from_this(), runtime);
    auto got = server.wait_for(1);
    ASSERT_GE(got.size(), 1u);
    // The first tick uses the default screen and is named "alive", since no view came before it.
    EXPECT_EQ(got[0].body, Telemetry(ID).event(DEFAULT_SCREEN, "alive", "en-US", "0x0").dump());
  }  // the runtime stops before the application goes
}

}  // namespace
