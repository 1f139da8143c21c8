// What the user can see at this moment: the windows shown and what the
// menu-bar title holds. Callable from any thread; off the main thread the
// windows answer what the main thread last published.
#pragma once

#include "framework/app_handle.h"
#include "models.h"

namespace orvanite {

// Shown, not minimised.
bool window_on_screen(framework::AppHandle& app, const char* label);

// Devices: the main window (its Devices tab is a click away), the popup when
// it holds the device-charge widget, the title when it shows a device's charge.
bool devices_on_screen(framework::AppHandle& app, const models::AppSettings& settings);

// The GPU load: the main window, the popup when it holds the GPU widget, the
// title when it shows the GPU load.
bool gpu_load_on_screen(framework::AppHandle& app, const models::AppSettings& settings);

}  // namespace orvanite
