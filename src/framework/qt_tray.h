// The menu-bar item on Qt: a system tray icon where the desktop has a tray,
// otherwise a strip along the top of the primary screen.
#pragma once

#include <memory>

#include "framework/app_handle.h"

namespace orvanite::framework::qt {

class QtApp;

std::shared_ptr<TrayItem> make_tray(QtApp& app, TrayConfig config);

}  // namespace orvanite::framework::qt
