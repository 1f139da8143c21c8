// The menu-bar item's title: metric texts, the plain title, the title layout,
// the title image, and its delivery to the item on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/app_handle.h"
#include "models.h"
#include "tray_battery.h"
#include "tray_text.h"
#include "wake_channel.h"

namespace orvanite::tray {

std::optional<std::string> metric_text(models::TrayMetric metric,
                                       const models::SystemSnapshot& snapshot,
                                       models::TemperatureUnit unit);

std::string format_title(const models::SystemSnapshot& snapshot,
                         const models::TraySettings& tray);

std::string format_bps_tray(double bps);

// `anim_width` is the animated battery body width, 0 when no animation runs.
std::vector<TrayIconPart> tray_metric_layout(const models::SystemSnapshot& snapshot,
                                             const models::TraySettings& tray,
                                             float anim_width);

// ---------------------------------------------------------------------------
// The title image.

struct TitleSizes {
  uint32_t icon_pt = 18;
  uint32_t digit_pt = 0;
  uint32_t h_px = 36;
  float text_px = 24.0f;
};

TitleSizes title_sizes(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray);

// Text runs, separators, battery glyphs and network stacks side by side;
// `network_font` draws the network stacks. None when the parts draw nothing.
std::optional<Image> compose_title(const std::vector<TrayIconPart>& parts,
                                   const models::TraySettings& tray, const Font& title_font,
                                   const Font& network_font);

// The app icon scaled to the title's height, then a gap, then the title.
Image prepend_app_icon(const Image& title, const framework::RgbaImage& icon, uint32_t h_px);

// Whether the parts are drawn as an image rather than given as a plain title.
bool wants_title_image(const std::vector<TrayIconPart>& parts, const models::TraySettings& tray);

// The whole title image with the fonts the settings name, and the app icon in
// front when one is given. None when the title font does not load or the parts
// draw nothing: the caller then shows the plain title.
std::optional<Image> render_title_image(const std::vector<TrayIconPart>& parts,
                                        const models::TraySettings& tray,
                                        const framework::RgbaImage* app_icon);

// ---------------------------------------------------------------------------
// Delivery to the menu-bar item.

inline constexpr std::string_view TRAY_TITLE_EVENT = "orvanite://tray-title";

// Charging animation: the body width moves over this many milliseconds, and the
// host poll thread is woken ANIMATION_TICKS times, ANIMATION_TICK_MS apart.
inline constexpr uint64_t ANIMATION_MS = 200;
inline constexpr int ANIMATION_TICKS = 8;
inline constexpr int ANIMATION_TICK_MS = 33;

// Managed state. The animation values are relaxed atomics; each text has a
// lock of its own, and no code holds both.
struct TrayState {
  std::atomic<uint64_t> anim_start_ms{0};
  std::atomic<uint64_t> anim_from_x100{0};
  std::atomic<uint64_t> anim_to_x100{0};
  std::atomic<bool> animating{false};
  std::atomic<bool> last_charging{false};
  // Tick threads still running; each lowers it as the last thing it does.
  std::atomic<int> ticking{0};

  std::mutex last_title_mutex;
  std::string last_title;  // written only
  std::mutex last_key_mutex;
  std::string last_key;  // emptied from outside to force the next render
};

// Managed state owning the menu-bar item for the life of the application.
// Touched only on the main thread.
struct HeldTray {
  std::shared_ptr<framework::TrayItem> item;
};

// Managed state: a sending end of the host poll thread's wake channel.
struct HostPollWake {
  WakeSender sender;
};

struct TrayMainUpdate {
  struct Image {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
    bool is_template = true;
  };
  struct Title {
    std::string title;
    std::optional<framework::RgbaImage> app_icon;
    bool show_app_icon = false;
  };
  std::variant<Image, Title> value;
};

// Records the calling thread as the main thread; only the first call counts.
void record_main_thread();

std::string visual_key(const std::string& title, const models::AppSettings& settings,
                       const std::vector<TrayIconPart>& parts, bool dark);

// Body width of the running charging animation at `now_ms`, or 0 when none
// runs; the first call at or after the end stops the animation.
float animation_width(TrayState& state, uint64_t now_ms);

void refresh_tray_title(framework::AppHandle& app, const models::SystemSnapshot& snapshot,
                        const models::AppSettings& settings);

void dispatch_tray_main_update(framework::AppHandle& app, TrayMainUpdate update);
// Main thread only.
void apply_tray_main_update(framework::AppHandle& app, const TrayMainUpdate& update);
// Main thread only: applies whatever waits in the pending slot.
void drain_tray_updates(framework::AppHandle& app);

// The application must outlive the ticks (it lives as long as the process).
void spawn_animation_timer(framework::AppHandle& app);
// The ticks themselves, sleeping through `sleep`.
void run_animation_ticks(framework::AppHandle& app,
                         const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace orvanite::tray
