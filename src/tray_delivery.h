// The title's way to the menu-bar item: each refresh renders the metric
// texts (tray_metrics) into the title image (tray_title_image) or a plain
// title, skips what looks the same as last time, and hands the result to the
// item, which only the main thread may touch. A flip of the charging state
// animates the battery body, redrawn by extra polls a ticker asks for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "framework/app_handle.h"
#include "models.h"
#include "tray_text.h"

namespace orvanite::tray {

inline constexpr std::string_view TRAY_TITLE_EVENT = "orvanite://tray-title";

// Charging animation: the body width moves over this many milliseconds, and the
// host poll thread is woken ANIMATION_TICKS times, ANIMATION_TICK_MS apart.
inline constexpr uint64_t ANIMATION_MS = 200;
inline constexpr int ANIMATION_TICKS = 8;
inline constexpr int ANIMATION_TICK_MS = 33;

// What the main thread applies to the item.
struct TrayMainUpdate {
  struct Image {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
    bool is_template = true;
    std::string title;  // the plain title the image shows
  };
  struct Title {
    std::string title;
    std::optional<framework::RgbaImage> app_icon;
    bool show_app_icon = false;
  };
  std::variant<Image, Title> value;
};

// Managed state of the title, made by setup_tray on the main thread: the
// thread it is made on is the one that may touch the item. The animation
// values are relaxed atomics; each text has a lock of its own, and no code
// holds both.
struct TrayState : framework::ThreadOwner {
  TrayState() = default;
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;
  ~TrayState() override { stop_threads(); }

  std::atomic<uint64_t> anim_start_ms{0};
  std::atomic<uint64_t> anim_from_x100{0};
  std::atomic<uint64_t> anim_to_x100{0};
  std::atomic<bool> animating{false};
  std::atomic<bool> last_charging{false};

  std::mutex last_title_mutex;
  std::string last_title;  // written only
  std::mutex last_key_mutex;
  // The look of the update delivered last; empty after an animation frame, so
  // that the first still frame after it is drawn. Emptied from outside to
  // force the next render.
  std::string last_key;

  // Delivery. The single pending slot holds only the newest update made off
  // the main thread; the drain flag is set while a drain is queued. The apply
  // lock is never taken while the slot's lock is held.
  const std::thread::id main_thread = std::this_thread::get_id();
  std::mutex pending_mutex;
  std::optional<TrayMainUpdate> pending;
  std::atomic<bool> drain_scheduled{false};
  std::mutex apply_lock;
  // Held by a refresh over its delivery and the key it records, so that
  // last_key tells the look of the update that arrives last. Taken before any
  // of the locks above, which are still taken one at a time under it.
  std::mutex deliver_mutex;

  // Starts the animation's ticks in place of any still running; `ticks` runs
  // on a thread of its own and ends early once its stop is requested. No
  // ticks start once the threads are stopped.
  void start_ticker(std::function<void(std::stop_token)> ticks);
  void stop_threads() override;

 private:
  std::mutex ticker_mutex_;
  std::jthread ticker_;
  bool stopped_ = false;
};

// Managed state owning the menu-bar item for the life of the application.
// Touched only on the main thread.
struct HeldTray {
  std::shared_ptr<framework::TrayItem> item;
};

std::string visual_key(const std::string& title, const models::AppSettings& settings,
                       const std::vector<TrayIconPart>& parts, bool dark);

// Body width of the running charging animation at `now_ms`, or 0 when none
// runs; the first call at or after the end stops the animation.
float animation_width(TrayState& state, uint64_t now_ms);

void refresh_tray_title(framework::AppHandle& app, const models::SystemSnapshot& snapshot,
                        const models::AppSettings& settings);

// Applied at once on the main thread; from any other thread it waits in the
// pending slot for a drain on the main thread. Without a managed TrayState
// there is no item to deliver to, and the update is dropped.
void dispatch_tray_main_update(framework::AppHandle& app, TrayMainUpdate update);
// Main thread only.
void apply_tray_main_update(framework::AppHandle& app, const TrayMainUpdate& update);
// Main thread only: applies whatever waits in the pending slot.
void drain_tray_updates(framework::AppHandle& app);

// Starts the ticks on the managed TrayState's ticker; nothing without one.
void spawn_animation_timer(framework::AppHandle& app);
// The ticks themselves, sleeping through `sleep`; they end early once `stop`
// is requested.
void run_animation_ticks(framework::AppHandle& app,
                         const std::function<void(std::chrono::milliseconds)>& sleep,
                         std::stop_token stop = {});

}  // namespace orvanite::tray
