// What the X server shows, for tests that look at another process's windows. (Xlib's macros
// stay in x_windows.cc.)
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qor::shell::testing {

// The sizes of the viewable top-level windows titled `title`, on GTK's display.
std::vector<std::pair<int, int>> xWindowsTitled(const std::string& title);

}  // namespace qor::shell::testing
