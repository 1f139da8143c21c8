// The program: plugins, the compiled-in configuration, the setup callback,
// window events, ending signals, and the daemon's "restoreAllAuto" at every
// exit.
#pragma once

#include <string>

#include "backend.h"
#include "framework/app_handle.h"
#include "result.h"

namespace orvanite::lib {

// Builds the application and runs its event loop; when the loop ends, the
// threads kept in the managed state have stopped and the application is gone,
// and the exit status is returned for main to return.
int run();

// The collectors, watchers, daemon client and title renderer of this program.
Backend real_backend();

// Called once when the event loop is ready; an error ends the program.
Status setup(framework::AppHandle& app);

void on_window_event(framework::AppHandle& app, const std::string& label, framework::WindowEvent& event);

void on_run_event(framework::AppHandle& app, framework::RunEvent event);

// SIGTERM, SIGINT or SIGHUP, on the main thread: the menu's Quit.
void on_termination_signal(framework::AppHandle& app, int signal);

}  // namespace orvanite::lib
