// The monitor's scale: the window's size is given at 96 dots per inch and grows with it.
#pragma once

#include <windows.h>

namespace qor::shell::webview2 {

inline constexpr UINT kBaseDpi = 96;

// Makes the process aware of each monitor's scale, where the system can (Windows 10 1703 and
// later; earlier ones take the manifest's setting). Failures leave the process as it was.
void becomeDpiAware();

// The scale of `monitor` (dots per inch), or the screen's on systems without monitor scales.
UINT dpiOfMonitor(HMONITOR monitor);

// The scale of the monitor `window` is on.
UINT dpiOfWindow(HWND window);

// `length` at 96 DPI, at `dpi`.
int scaled(int length, UINT dpi);

}  // namespace qor::shell::webview2
