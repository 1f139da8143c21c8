// What the process was started with, kept so that a restart in place (after
// an update) hands the new program image the same: no child process and no
// descriptor of the old image, and the signal mask and ignored signals of
// the first start.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orvanite::framework {

// Notes the calling thread's signal mask and the signals ignored now. Call
// before anything changes either; only the first call counts.
void note_start_signals();

// How long the old image's child processes (the web engine's) get to end by
// themselves before a restart kills them.
inline constexpr std::chrono::milliseconds CHILDREN_GRACE{2000};

// Replaces the process image with `path`, given `argv`, as a first start:
// every child process has ended and been waited for (the new image would
// never wait for them; those still there after `grace` are killed), every
// descriptor above 2 closes with the old image, the signals ignored at start
// are ignored again and no other, and the mask is the one noted at start.
// Returns only when that fails, with the error text.
std::string restart_in_place(const std::string& path, const std::vector<std::string>& argv,
                             std::chrono::milliseconds grace = CHILDREN_GRACE);

}  // namespace orvanite::framework
