#pragma once
// Applies a series of window actions to one window, stopping at the first error.
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace sv {

inline constexpr const char* kVeldrapmTitle = "veldrapm Error";

// argv as main receives it: program, window name, then actions with their parameters.
// Always 0, like the program's exit code.
int veldrapm_run(const std::vector<std::string>& argv, WindowSystem& window);

}  // namespace sv
