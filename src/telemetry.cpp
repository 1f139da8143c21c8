/*
 * Sends usage events as JSON over HTTP. Telemetry builds event bodies for screen views and
 * periodic heartbeats from the install id, language and screen size, and hands them to HttpClient,
 * a libcurl multi handle served by one background thread. View reports are fire-and-forget. The
 * heartbeat runs on a steady timer in a Runtime thread pool and waits for each send to end before
 * scheduling its next tick. View reports and heartbeats share the activity state (main screen,
 * current screen and last view time) under a mutex.
 */
#include "telemetry.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "framework/os_info.h"
#include "settings.h"

namespace orvanite::telemetry {

// ---------------------------------------------------------------------------
// HTTP

// Every send is its own transfer on one multi handle, driven by a thread of its
// own, so a server that never answers holds up only the sends made to it, each
// until its own time-out.
class HttpClient {
 public:
  // None when libcurl cannot be set up.
  static std::unique_ptr<HttpClient> build(std::string user_agent, std::chrono::milliseconds timeout) {
    // This is a function-local static, so curl_global_init runs once per process. A failed init is
    // remembered, and every later build() returns none.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) return nullptr;
    CURLM* multi = curl_multi_init();
    if (!multi) return nullptr;
    // The constructor is private, so std::make_unique cannot reach it.
    auto client = std::unique_ptr<HttpClient>(new HttpClient(std::move(user_agent), timeout, multi));
    try {
      // The thread keeps a raw pointer to the client. The destructor's stop() joins the thread
      // before the client is freed.
      client->thread_ = std::thread([c = client.get()] { c->run(); });
    } catch (const std::system_error&) {
      // Returning here destroys the client. Its destructor's stop() finds no joinable thread and
      // skips the join, then frees the multi handle.
      return nullptr;
    }
    return client;
  }

  ~HttpClient() {
    stop();
    curl_multi_cleanup(multi_);
  }

  // Sends still running are dropped and their `done` runs; later ones are
  // dropped at once.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    // This wakes curl_multi_poll so run() sees stop_ without waiting out its one-second poll.
    curl_multi_wakeup(multi_);
    // A second stop(), such as the one in the destructor after stop_threads(), finds the thread no
    // longer joinable and only wakes the handle.
    if (thread_.joinable()) thread_.join();
  }

  // Starts one POST and returns at once; `done` runs on the client's thread
  // when the send has ended, whatever its outcome.
  void post_json(const std::string& url, std::string body, std::function<void()> done) {
    auto transfer = std::make_unique<Transfer>();
    transfer->url = url;
    transfer->body = std::move(body);
    transfer->done = std::move(done);
    {
      std::lock_guard lock(mutex_);
      // stop_ is checked under the same lock that run() takes before draining the queue. Each
      // transfer is therefore either queued for the thread or finished right here.
      if (!stop_) {
        queued_.push_back(std::move(transfer));
        transfer.reset();
      }
    }
    if (transfer) {
      // Once stopping has begun, done runs here on the calling thread, not on the client's thread.
      if (transfer->done) transfer->done();
      return;
    }
    // This wakes the poll so the new transfer starts now instead of after the poll's one-second
    // time-out.
    curl_multi_wakeup(multi_);
  }

 private:
  struct Transfer {
    std::string url;
    std::string body;
    std::function<void()> done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // curl_slist_free_all accepts a null list, so a transfer that never started still destroys
    // without error.
    ~Transfer() {
      if (easy) curl_easy_cleanup(easy);
      curl_slist_free_all(headers);
    }
  };

  HttpClient(std::string user_agent, std::chrono::milliseconds timeout, CURLM* multi)
      : user_agent_(std::move(user_agent)), timeout_(timeout), multi_(multi) {}
  // Reports every byte as consumed, which lets libcurl go on reading while the answer body is
  // thrown away.
  static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

  bool start(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return false;
    t.headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(t.easy, CURLOPT_URL, t.url.c_str());
    // Restricts the URL to the http and https schemes.
    curl_easy_setopt(t.easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.easy, CURLOPT_POST, 1L);
    // CURLOPT_POSTFIELDS does not copy the data. body must stay alive and unchanged until the
    // transfer ends, which holds because the Transfer owns it until finish().
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, t.body.data());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(t.easy, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    // Time-outs must not rely on signals: this is not the main thread.
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &discard);
    // The Transfer's address is stored in the easy handle. run() reads it back through
    // CURLINFO_PRIVATE to find the entry in running_.
    curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
    return curl_multi_add_handle(multi_, t.easy) == CURLM_OK;
  }

  void finish(Transfer* t) {
    // t must be a key in running_, or at() throws std::out_of_range. Ownership leaves the map
    // before the entry is erased.
    auto owned = std::move(running_.at(t));
    running_.erase(t);
    if (owned->easy) curl_multi_remove_handle(multi_, owned->easy);
    auto done = std::move(owned->done);
    // The easy handle and headers are freed before done runs, so a post() waiting on done resumes
    // only after cleanup.
    owned.reset();
    if (done) done();  // the answer and every error are dropped
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
        // One swap takes the whole queue, so the lock is not held while libcurl sets up the
        // transfers.
        fresh.swap(queued_);
      }
      for (auto& t : fresh) {
        Transfer* key = t.get();
        bool started = start(*t);
        // The transfer is inserted even when start() failed, because finish() looks it up in
        // running_ to remove it and call done.
        running_.emplace(key, std::move(t));
        if (!started) finish(key);
      }
      int still_running = 0;
      // Advances every transfer without blocking. The finished ones are collected from the info
      // queue below.
      curl_multi_perform(multi_, &still_running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        if (t) finish(t);
      }
      // Sleeps until there is socket activity or a curl_multi_wakeup, or for 1000 ms at most.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    // After a stop, queued transfers were never started and running ones are abandoned. Each still
    // gets its done call, so no post() is left waiting.
    std::vector<std::unique_ptr<Transfer>> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(queued_);
    }
    while (!running_.empty()) finish(running_.begin()->first);
    for (auto& t : dropped)
      if (t->done) t->done();
  }

  std::string user_agent_;
  std::chrono::milliseconds timeout_;
  CURLM* multi_;
  std::thread thread_;
  std::mutex mutex_;
  bool stop_ = false;
  std::vector<std::unique_ptr<Transfer>> queued_;
  // Keyed by raw pointer so the pointer stored as CURLOPT_PRIVATE leads straight to the owning
  // entry.
  std::map<Transfer*, std::unique_ptr<Transfer>> running_;  // the client's thread only
};

// ---------------------------------------------------------------------------
// Screens

std::optional<TelemetryScreen> main_tab_screen(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, TelemetryScreen>, 5> TABS{{
      {"mac", {"/mac", "This Mac"}},
      {"devices", {"/devices", "Devices"}},
      {"popup", {"/popup-editor", "Popup editor"}},
      {"tray", {"/tray-editor", "Tray editor"}},
      {"settings", {"/settings", "Settings"}},
  }};
  // Linear search over the five tabs. An unknown key gives none, and track_screen then ignores the
  // call.
  for (const auto& [tab, screen] : TABS)
    if (tab == key) return screen;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Telemetry

Telemetry::Telemetry(std::string install_id) : Telemetry(std::move(install_id), std::string(ENDPOINT)) {}

// The user agent is formatted like "Mozilla/5.0 (platform) product/version". client_ stays empty
// when libcurl cannot be set up, and post() and post_async() then do nothing.
Telemetry::Telemetry(std::string install_id, std::string endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)),
      install_id_(std::move(install_id)),
      version_(APP_VERSION),
      client_(HttpClient::build(fmt::format("Mozilla/5.0 ({}) {}/{}", USER_AGENT_PLATFORM, PRODUCT_NAME, version_),
                                timeout)) {}

// Defined here, where HttpClient is a complete type, so client_ can be destroyed. HttpClient's
// destructor stops and joins its thread.
Telemetry::~Telemetry() = default;

TelemetryScreen Telemetry::main_screen() const {
  std::lock_guard lock(activity_mutex_);
  return activity_.main_screen;
}

bool Telemetry::set_main_screen(TelemetryScreen screen) {
  std::lock_guard lock(activity_mutex_);
  // Returns whether the tab changed, so track_screen reports a view only on a change.
  bool changed = activity_.main_screen != screen;
  activity_.main_screen = screen;
  return changed;
}

std::optional<Json> Telemetry::view(TelemetryScreen screen, bool enabled, const std::string& language,
                                    const std::string& screen_size) {
  {
    std::lock_guard lock(activity_mutex_);
    // Activity is recorded even when reporting is off, so a heartbeat sent after reporting is
    // turned on names the latest screen.
    activity_.current_screen = screen;
    activity_.last_view = Clock::now();
  }
  if (!enabled) return std::nullopt;
  return event(screen, std::nullopt, language, screen_size);
}

std::optional<Json> Telemetry::heartbeat(bool enabled, bool visible, const std::string& language,
                                         const std::string& screen_size, Clock::time_point now) const {
  if (!enabled) return std::nullopt;
  TelemetryScreen screen;
  std::string_view name;
  {
    std::lock_guard lock(activity_mutex_);
    screen = activity_.current_screen;
    // Before the first view, visibility alone chooses the event name.
    if (!activity_.last_view) {
      name = visible ? "heartbeat" : "alive";
    } else {
      // Clamped to zero so a now earlier than the last view cannot give a negative duration.
      auto since = now > *activity_.last_view ? now - *activity_.last_view : Clock::duration::zero();
      bool idle = std::chrono::duration_cast<std::chrono::seconds>(since) >= HEARTBEAT_INTERVAL;
      // A hidden app whose last view is at least one interval old sends "alive". A visible app, or
      // one viewed more recently, sends "heartbeat".
      name = !visible && idle ? "alive" : "heartbeat";
    }
  }
  return event(screen, name, language, screen_size);
}

Json Telemetry::event(TelemetryScreen screen, std::optional<std::string_view> name, const std::string& language,
                      const std::string& screen_size) const {
  Json data = Json::object();
  data["platform"] = "macOS";
  data["version"] = version_;
  Json payload = Json::object();
  payload["data"] = std::move(data);
  payload["hostname"] = SITE_HOSTNAME;
  payload["id"] = install_id_;
  payload["language"] = language;
  // Views leave out the name. Heartbeats always set one.
  if (name) payload["name"] = *name;
  payload["screen"] = screen_size;
  payload["title"] = screen.title;
  payload["url"] = screen.path;
  payload["website"] = WEBSITE_ID;
  Json body = Json::object();
  body["payload"] = std::move(payload);
  body["type"] = "event";
  return body;
}

void Telemetry::post(const Json& body) const {
  if (!client_) return;
  auto ended = std::make_shared<std::promise<void>>();
  auto waited = ended->get_future();
  // error_handler_t::replace swaps invalid UTF-8 for U+FFFD instead of throwing during dump.
  client_->post_json(endpoint_, body.dump(-1, ' ', false, Json::error_handler_t::replace),
                     [ended] { ended->set_value(); });
  // Blocks the caller until done runs, which post_json arranges on success, on failure and after a
  // stop.
  waited.wait();
}

void Telemetry::post_async(const Json& body) const {
  if (!client_) return;
  client_->post_json(endpoint_, body.dump(-1, ' ', false, Json::error_handler_t::replace), {});
}

void Telemetry::dispatch(const std::shared_ptr<Telemetry>& telemetry, const Json& body) { telemetry->post_async(body); }

// After this, every later send ends at once and nothing is transmitted.
void Telemetry::stop_threads() {
  if (client_) client_->stop();
}

// ---------------------------------------------------------------------------
// Runtime

struct Runtime::Impl {
  explicit Impl(std::size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

Runtime::Runtime(std::size_t threads) : impl_(std::make_unique<Impl>(threads)) {}

Runtime::~Runtime() { stop_threads(); }

void Runtime::stop_threads() {
  // stop() drops handlers still queued, including a pending heartbeat wait, and join() waits for
  // handlers already running.
  impl_->pool.stop();
  impl_->pool.join();
}

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->pool, std::move(task)); }

// ---------------------------------------------------------------------------
// What the events carry

std::string language_tag(models::LocalePreference locale, const std::optional<std::string>& system_locale) {
  switch (locale) {
    case models::LocalePreference::En:
      return "en-US";
    case models::LocalePreference::Tr:
      return "tr-TR";
    case models::LocalePreference::Auto:
      break;
  }
  // With no system locale the tag is English. Otherwise any locale beginning with "tr" in any
  // letter case, such as "TR_tr", gives Turkish, and everything else gives English.
  if (!system_locale) return "en-US";
  std::string lower = *system_locale;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.starts_with("tr") ? "tr-TR" : "en-US";
}

std::optional<std::pair<bool, std::string>> send_settings(framework::AppHandle& app) {
  auto* state = app.try_state<settings::SettingsState>();
  if (!state) return std::nullopt;
  auto current = state->get();
  std::optional<std::string> system_locale;
  // The OS locale is queried only when the preference is Auto.
  if (current.locale == models::LocalePreference::Auto) system_locale = framework::os_locale();
  return std::pair{current.usageDataEnabled, language_tag(current.locale, system_locale)};
}

namespace {

// Halves away from zero; out-of-range and NaN values saturate as a u32 does.
uint32_t whole(double v) {
  // !(v > 0) also catches NaN, because every comparison with NaN is false.
  if (!(v > 0)) return 0;
  double r = std::round(v);
  // The comparison is done in double so values too large for uint32_t saturate instead of
  // overflowing the cast.
  if (r >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

bool window_visible(framework::AppHandle& app, std::string_view label) {
  framework::Window* window = app.get_window(label);
  if (!window) return false;
  auto visible = window->is_visible();
  // An unknown visibility counts as hidden, while an unknown minimized state does not hide the
  // window.
  if (!visible || !*visible) return false;
  auto minimized = window->is_minimized();
  return !(minimized && *minimized);
}

}  // namespace

std::string screen_size(framework::AppHandle& app) {
  auto monitor = app.primary_monitor();
  if (!monitor || !*monitor) return "0x0";
  const auto& m = **monitor;
  // Physical pixels divided by the scale factor give logical size. For example, 2880x1800 at 2.0
  // gives "1440x900".
  return fmt::format("{}x{}", whole(m.size.width / m.scale_factor), whole(m.size.height / m.scale_factor));
}

bool any_window_visible(framework::AppHandle& app) {
  // Only the windows labelled main and popup count.
  return window_visible(app, "main") || window_visible(app, "popup");
}

void report_view(framework::AppHandle& app, TelemetryScreen screen) {
  auto* telemetry = app.try_state<Telemetry>();
  if (!telemetry) return;
  auto reporting = send_settings(app);
  // Without a SettingsState nothing is reported, not even the recorded activity.
  if (!reporting) return;
  auto size = screen_size(app);
  auto body = telemetry->view(screen, reporting->first, reporting->second, size);
  if (!body) return;
  // Never waited for: the send runs beside every other one.
  Telemetry::dispatch(telemetry->shared_from_this(), *body);
}

// ---------------------------------------------------------------------------
// Heartbeat

namespace {

// Keeps its schedule: a tick that falls due during a send, or while the
// machine sleeps, fires as soon as the task is free again.
struct Heartbeat : std::enable_shared_from_this<Heartbeat> {
  Heartbeat(asio::thread_pool& pool, framework::AppHandle& app, std::shared_ptr<Telemetry> telemetry)
      : app(app), telemetry(std::move(telemetry)), timer(pool), next(Clock::now()) {}

  void arm() {
    timer.expires_at(next);
    // The handler owns the Heartbeat through self, and this chain is its only owner. A failed or
    // cancelled wait ends the chain and releases the task.
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (ec) return;
      self->tick();
      // Advancing from the scheduled time, not from now, keeps ticks on a fixed grid. After a
      // sleep spanning three intervals, expires_at lands in the past, so three ticks fire back to
      // back.
      self->next += HEARTBEAT_INTERVAL;
      self->arm();
    });
  }

  void tick() {
    auto reporting = send_settings(app);
    if (!reporting) return;
    auto [enabled, language] = *reporting;
    // Windows are only checked when reporting is on. Otherwise heartbeat() returns none before
    // visibility matters.
    bool visible = enabled && any_window_visible(app);
    auto size = screen_size(app);
    auto body = telemetry->heartbeat(enabled, visible, language, size, Clock::now());
    // post() waits for the send to end, so the next arm() runs only after it and ticks never
    // overlap.
    if (body) telemetry->post(*body);
  }

  framework::AppHandle& app;
  std::shared_ptr<Telemetry> telemetry;
  asio::steady_timer timer;
  Clock::time_point next;
};

}  // namespace

void spawn_heartbeat(framework::AppHandle& app, std::shared_ptr<Telemetry> telemetry, Runtime& on) {
  // The timer runs on the Runtime's pool threads. Nothing is returned, so a Heartbeat lives only
  // as long as its pending wait.
  auto task = std::make_shared<Heartbeat>(on.impl_->pool, app, std::move(telemetry));
  task->arm();
}

// ---------------------------------------------------------------------------
// Screen tracking

void track_screen(framework::AppHandle& app, const std::string& window_label, const std::string& screen) {
  auto tab = main_tab_screen(screen);
  if (!tab) return;
  auto* telemetry = app.try_state<Telemetry>();
  // An unchanged tab stops here, so selecting the same tab again sends no view.
  if (!telemetry || !telemetry->set_main_screen(*tab)) return;
  framework::Window* window = app.get_window(window_label);
  if (!window) return;
  auto visible = window->is_visible();
  // For a hidden window, the main screen is still updated, but no view is sent.
  if (visible && *visible) report_view(app, *tab);
}

framework::CommandResult track_screen_command(framework::Invocation& call) {
  auto screen = call.arg_string("screen");
  if (!screen) return err(screen.error());
  track_screen(call.app, call.window_label, *screen);
  // The command answers JSON null whether or not a view was sent. Only a missing or unreadable
  // "screen" argument is an error.
  return Json(nullptr);
}

}  // namespace orvanite::telemetry
